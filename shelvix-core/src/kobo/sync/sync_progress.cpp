/*
 * Holds the byte counts of the running copy in two atomics and joins them with the SSH session's
 * phase times into one JSON object.
 */
#include "kobo/sync/sync_progress.h"

#include <atomic>

namespace shelvix {
namespace {

std::atomic<std::uint64_t> done_bytes{0}, total_bytes{0};

}  // namespace

void set_sync_progress(std::uint64_t done, std::uint64_t total) {
  done_bytes.store(done, std::memory_order_relaxed);
  total_bytes.store(total, std::memory_order_relaxed);
}

SyncCounts read_sync_counts() {
  return {done_bytes.load(std::memory_order_relaxed), total_bytes.load(std::memory_order_relaxed)};
}

// Clears the phase times only: the byte counts keep their last values until the next
// set_sync_progress.
void reset_sync_timings() { reset_ssh_phase_times(); }

SshPhaseTimes read_sync_timings() { return ssh_phase_times(); }

Json sync_progress_json() {
  const SyncCounts counts = read_sync_counts();
  const SshPhaseTimes times = read_sync_timings();
  return Json{{"done", counts.done},
              {"total", counts.total},
              {"t_conn_ms", times.conn_ms},
              {"t_auth_ms", times.auth_ms},
              {"t_xfer_ms", times.xfer_ms}};
}

}  // namespace shelvix
