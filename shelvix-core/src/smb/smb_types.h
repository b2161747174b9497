// The values the SMB library source hands to the library core: its error and its fetch
// statistics. The fetch itself lives beside this header.
#pragma once

#include <cstdint>
#include <string>

namespace shelvix {

// What the SMB layer needs to open and pool a connection (the share is named per call).
struct SmbLogin {
  std::string host, user, password, domain;
};

struct SmbError {
  // Empty: the file is there and holds no byte.
  enum class Kind { Auth, NotFound, Network, Sharing, TooLarge, Empty };
  Kind kind = Kind::Network;
  std::string message;
};

// Whether a fetch reused an idle pooled connection.
enum class PoolUse : std::uint8_t { Miss = 0, Hit = 1, NotApplicable = 2 };

inline const char* pool_use_text(PoolUse p) {
  switch (p) {
    case PoolUse::Miss: return "miss";
    case PoolUse::Hit: return "hit";
    case PoolUse::NotApplicable: break;
  }
  return "n/a";
}

struct FetchStats {
  std::uint64_t connect_ms = 0;
  std::uint64_t read_ms = 0;
  std::uint64_t bytes = 0;
  std::uint64_t chunks_done = 0;
  std::uint64_t chunks_total = 0;
  std::uint32_t evict_n = 0;
  PoolUse pooled = PoolUse::NotApplicable;
};

}  // namespace shelvix
