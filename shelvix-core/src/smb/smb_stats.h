// The stores into a caller's shared fetch statistics record: each writes its fields under the
// record's lock in one go, and does nothing without a record or once the lock is damaged.
#pragma once

#include "smb/smb_fetch.h"

namespace shelvix {

template <class F>
void record_fetch_stat(const SharedFetchStats& stats, F&& write) {
  if (!stats) return;
  auto lock = stats->lock();
  if (lock.damaged()) return;
  write(*lock);
}

}  // namespace shelvix
