#include "base/sqlite_lock.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/clock.h"

namespace shelvix {
namespace {

enum class Try { Done, Busy, Unsupported };

Try set_lock(int fd, short type, long start, long len) {
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = start;
  lk.l_len = len;
  lk.l_pid = 0;  // open-file-description locks want 0 here
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lk) == 0) return Try::Done;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EACCES ? Try::Busy : Try::Unsupported;
  }
}

// One attempt, as SQLite's unixLock takes SHARED: the pending byte keeps a writer that wants
// its exclusive lock from being starved, so a reader never slips in beside one.
Try try_shared(int fd) {
  const Try pending = set_lock(fd, F_RDLCK, kSqlitePendingByte, 1);
  if (pending != Try::Done) return pending;
  const Try shared = set_lock(fd, F_RDLCK, kSqliteSharedFirst, kSqliteSharedSize);
  set_lock(fd, F_UNLCK, kSqlitePendingByte, 1);
  return shared;
}

}  // namespace

SqliteSharedLock::SqliteSharedLock(int fd, std::chrono::milliseconds patience) : fd_(fd) {
  const auto give_up = MonoClock::now() + patience;
  // A writer's exclusive lock lasts as long as its commit's writes and syncs, and one that
  // commits every few ms lets it go for as little: short naps find those moments.
  std::chrono::milliseconds nap{1};
  for (;;) {
    const Try t = try_shared(fd_);
    if (t == Try::Done) {
      outcome_ = Outcome::Held;
      holding_ = true;
      return;
    }
    if (t == Try::Unsupported) {
      outcome_ = Outcome::Unsupported;
      return;
    }
    if (MonoClock::now() + nap > give_up) {
      outcome_ = Outcome::Busy;
      return;
    }
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::milliseconds(4));
  }
}

SqliteSharedLock::~SqliteSharedLock() { release(); }

void SqliteSharedLock::release() {
  if (!holding_) return;
  set_lock(fd_, F_UNLCK, kSqliteSharedFirst, kSqliteSharedSize);
  holding_ = false;
}

std::optional<bool> SqliteSharedLock::reserved_by_another() const {
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = kSqliteReservedByte;
  lk.l_len = 1;
  lk.l_pid = 0;
  if (::fcntl(fd_, F_OFD_GETLK, &lk) != 0) return std::nullopt;
  return lk.l_type != F_UNLCK;
}

}  // namespace shelvix
