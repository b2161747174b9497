// SQLite's own shared lock on a database file that other processes write, taken as SQLite's
// Unix locking takes it, so that every SQLite writer respects it: while it is held, no writer
// can write the file (a commit or a spilled page alike), and a closing WAL writer cannot
// checkpoint and delete its log. It never makes a writer's -shm, and never writes anything.
// Borrows the caller's descriptor, which must stay open while the lock is held.
#pragma once

#include <chrono>
#include <optional>

namespace shelvix {

// Where SQLite's Unix locks live: byte-range locks far past any page a library holds.
inline constexpr long kSqlitePendingByte = 0x40000000;
inline constexpr long kSqliteReservedByte = kSqlitePendingByte + 1;
inline constexpr long kSqliteSharedFirst = kSqlitePendingByte + 2;
inline constexpr long kSqliteSharedSize = 510;

class SqliteSharedLock {
 public:
  enum class Outcome {
    Held,        // the shared lock is ours until the object goes
    Busy,        // a writer held its pending or exclusive lock for all of the patience
    Unsupported  // the filesystem takes no such locks: read without them
  };

  // Tries without blocking (as SQLite's readers do: a read lock on the pending byte, then on
  // the shared range, then the pending byte let go), and again after short naps for up to
  // `patience`. Open-file-description locks: unlike a process's own, they are not dropped when
  // another descriptor of the same file closes in this process, and they conflict with the
  // process locks of SQLite connections, this process's own included.
  SqliteSharedLock(int fd, std::chrono::milliseconds patience);
  ~SqliteSharedLock();
  SqliteSharedLock(const SqliteSharedLock&) = delete;
  SqliteSharedLock& operator=(const SqliteSharedLock&) = delete;

  Outcome outcome() const { return outcome_; }
  bool held() const { return holding_; }
  // Lets the shared range go before the object does.
  void release();

  // Whether some connection holds its reserved lock: a writer that lives. While our shared
  // lock is held, its journal is a live writer's and the file is the last committed state.
  // Nothing when that cannot be told.
  std::optional<bool> reserved_by_another() const;

 private:
  int fd_;
  Outcome outcome_ = Outcome::Unsupported;
  bool holding_ = false;
};

}  // namespace shelvix
