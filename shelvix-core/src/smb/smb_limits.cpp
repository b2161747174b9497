/*
 * Holds the process's one set of SMB timings and words durations for messages: 1500 gives
 * "1500ms".
 */
#include "smb/smb_limits.h"

namespace shelvix {

SmbTimings& smb_timings() {
  static SmbTimings timings;
  return timings;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace shelvix
