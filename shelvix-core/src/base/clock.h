// Durations of the core are whole milliseconds on a monotonic clock, the fraction dropped.
#pragma once

#include <chrono>
#include <cstdint>

namespace shelvix {

using MonoClock = std::chrono::steady_clock;

inline std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

inline std::uint64_t ms_since(MonoClock::time_point start) { return whole_ms(MonoClock::now() - start); }

// The sub-second part of the system time in nanoseconds (0 before 1970); used in temporary names.
inline std::uint32_t system_subsec_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<std::uint32_t>(ns % 1000000000);
}

}  // namespace shelvix
