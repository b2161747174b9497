// The fixed sizes and times of the SMB source. The times are seconds long, so tests shorten
// them through smb_timings(); nothing else changes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace shelvix {

inline constexpr std::uint64_t kSmbChunkBytes = 1048576;
inline constexpr std::uint64_t kSmbReserveCap = 268435456;  // output reserved up front, at most
inline constexpr int kSmbReadsPerConnection = 3;             // reads of one file over one connection
inline constexpr std::size_t kSmbIdlePerKey = 8;

struct SmbTimings {
  std::chrono::milliseconds chunk_limit{10000};
  std::chrono::milliseconds sharing_pause{1000};
  std::chrono::milliseconds connect_retry_pause{800};
  std::chrono::milliseconds pool_idle_limit{90000};
};

// Set only while no SMB work runs (tests do it before their first fetch).
SmbTimings& smb_timings();

// "10s", or "250ms" for a limit that is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds d);

}  // namespace shelvix
