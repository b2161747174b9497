// The process-wide counters of the running book copy: bytes confirmed on the device and the
// copy's total, beside the SSH phase times of the link. Lock-free, so any thread may read them
// at any moment while a copy runs on the runtime.
#pragma once

#include <cstdint>

#include "base/json.h"
#include "kobo/ssh/ssh_session.h"

namespace shelvix {

struct SyncCounts {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// Stores both, `done` first: a reader may see the new `done` beside the old `total` for a moment.
void set_sync_progress(std::uint64_t done, std::uint64_t total);
SyncCounts read_sync_counts();

// The SSH phase times summed since the last reset; a copy resets them when it starts.
void reset_sync_timings();
SshPhaseTimes read_sync_timings();

// {"done","t_auth_ms","t_conn_ms","t_xfer_ms","total"}.
Json sync_progress_json();

}  // namespace shelvix
