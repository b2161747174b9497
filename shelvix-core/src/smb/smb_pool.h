// The idle connections kept between fetches, per server, share and credentials. The lock is
// held only for the few list operations of one lookup or one return: connections are closed
// by the caller, after the lock is released, when it drops what these functions hand back.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "smb/smb_connection.h"
#include "smb/smb_limits.h"

namespace shelvix {

struct PoolKey {
  std::string host, share, user, domain, password;
  bool operator==(const PoolKey&) const = default;  // byte for byte, no folding
};

struct PoolKeyHash {
  std::size_t operator()(const PoolKey& k) const {
    std::size_t h = 0;
    for (const auto* s : {&k.host, &k.share, &k.user, &k.domain, &k.password}) {
      h = h * 1000003u ^ std::hash<std::string>{}(*s);
    }
    return h;
  }
};

// Whether an idle connection may still be used, or kept beside `kept` others. A `now`
// before `last_used` counts as no time at all.
inline bool keep_idle_connection(MonoClock::time_point last_used, MonoClock::time_point now, std::size_t kept,
                                 MonoClock::duration idle_limit) {
  const auto idle = now > last_used ? now - last_used : MonoClock::duration::zero();
  return idle < idle_limit && kept < kSmbIdlePerKey;
}

template <class Conn>
class IdlePool {
 public:
  struct Lookup {
    std::optional<Conn> chosen;
    std::vector<Conn> evicted;  // closed by the caller
  };

  // Takes the most recently returned connection that may be used; evicts the ones idle for
  // too long and those beyond the per-key limit.
  Lookup take(const PoolKey& key, MonoClock::time_point now, MonoClock::duration idle_limit) {
    Lookup out;
    std::lock_guard lock(mutex_);
    auto it = lists_.find(key);
    if (it == lists_.end()) return out;
    std::vector<Entry> entries = std::move(it->second);
    it->second.clear();
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
      const bool keep = keep_idle_connection(e->last_used, now, it->second.size(), idle_limit);
      if (keep && !out.chosen) {
        out.chosen.emplace(std::move(e->conn));
      } else if (keep) {
        it->second.push_back(std::move(*e));
      } else {
        out.evicted.push_back(std::move(e->conn));
      }
    }
    return out;
  }

  // Keeps `conn` as the key's most recent idle connection, or gives it back (to be closed)
  // when the key already keeps the most it may.
  std::optional<Conn> put(const PoolKey& key, Conn conn, MonoClock::time_point now) {
    std::lock_guard lock(mutex_);
    auto& list = lists_[key];
    if (list.size() >= kSmbIdlePerKey) return std::optional<Conn>(std::move(conn));
    list.push_back(Entry{std::move(conn), now});
    return std::nullopt;
  }

  std::size_t idle_count(const PoolKey& key) {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(key);
    return it == lists_.end() ? 0 : it->second.size();
  }

 private:
  struct Entry {
    Conn conn;
    MonoClock::time_point last_used;
  };
  std::mutex mutex_;
  std::unordered_map<PoolKey, std::vector<Entry>, PoolKeyHash> lists_;
};

// The process-wide pool of SMB connections, made on first use and never torn down.
IdlePool<SmbConnection>& smb_pool();
PoolKey smb_pool_key(const SmbLogin& login, const std::string& share);
// Returns a connection that has just served a read; closes it when its key keeps 8 already.
void smb_pool_release(const PoolKey& key, SmbConnection connection);

}  // namespace shelvix
