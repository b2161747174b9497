#!/usr/bin/env bash
# Runs a command inside the test lab: private network, mount and pid namespaces in which the
# test servers listen on the fixed ports the program uses (127.0.0.1:445, 127.0.0.1:22)
# without touching the machine's own services, users or files.
#
# Each lab/services/NAME.sh is called with "start" before the command and "stop" after it.
# It keeps its files under $SHELVIX_LAB_DIR/NAME, and may leave NAME.env in $SHELVIX_LAB_DIR
# for the tests to read. Everything still running ends with the pid namespace.
#
# Inside the lab, /etc/passwd and /etc/shadow are private copies bind-mounted over the real
# files: a service adds its users by appending to them (in place: a rename over a bind mount
# fails), and the machine's own files are never changed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# The namespace's first process is the bash below, which reaps every orphan that ends, as a
# Kobo's init does: a process left as a zombie would pass "kill -0", and a device lock would
# take its dead holder for a running one. So the command runs as its child, never by exec.
if [ "${SHELVIX_LAB_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "lab.sh needs root for its namespaces" >&2
    exit 1
  fi
  exec unshare --net --mount --pid --fork --propagation private --mount-proc \
    env SHELVIX_LAB_INSIDE=1 bash "$0" "$@"
fi

ip link set lo up
SHELVIX_LAB_DIR=$(mktemp -d /tmp/shelvix-lab-XXXXXX)
export SHELVIX_LAB_DIR SHELVIX_LAB=1

# The machine's /etc is read-only in here, so a lab that would write beside its own copies
# (or two labs at once colliding there) fails at once instead of changing the machine.
mount --bind /etc /etc
mount -o remount,bind,ro /etc
for f in passwd shadow; do
  cp "/etc/$f" "$SHELVIX_LAB_DIR/$f"
  mount --bind "$SHELVIX_LAB_DIR/$f" "/etc/$f"
done

started=()
stop_all() {
  local i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    bash "${started[$i]}" stop || true
  done
  rm -rf "$SHELVIX_LAB_DIR"
}
trap stop_all EXIT

for service in "$here"/services/*.sh; do
  [ -e "$service" ] || continue
  started+=("$service")
  bash "$service" start
done
for env_file in "$SHELVIX_LAB_DIR"/*.env; do
  [ -e "$env_file" ] || continue
  set -a
  # shellcheck disable=SC1090
  . "$env_file"
  set +a
done

set +e
"$@"
status=$?
set -e
exit "$status"
