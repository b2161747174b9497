#include "smb/smb_fetch.h"

#include "base/clock.h"
#include "base/runtime.h"
#include "smb/smb_connection.h"
#include "smb/smb_errors.h"
#include "smb/smb_limits.h"
#include "smb/smb_pool.h"
#include "smb/smb_read.h"
#include "smb/smb_stats.h"

namespace shelvix {
namespace {

asio::awaitable<Result<SmbConnection, SmbError>> connect_new(const SmbLogin& login, const std::string& share) {
  SmbConnection c = make_smb_connection(login);
  smb_connect_once(c, login.user, login.password, login.domain);
  auto done = co_await smb_connect_with_retry(c, share);
  if (!done) co_return fail(std::move(done.error()));
  co_return std::move(c);
}

// One fetch: its own statistics, mirrored into the caller's record as each figure is known.
class PooledFetch {
 public:
  PooledFetch(SmbLogin login, std::string share, std::string path, SharedFetchStats stats, std::uint64_t max_bytes,
              bool watch_database)
      : login_(std::move(login)), share_(std::move(share)), path_(std::move(path)), stats_(std::move(stats)),
        key_(smb_pool_key(login_, share_)), max_bytes_(max_bytes), watch_database_(watch_database) {}

  asio::awaitable<SmbFetch> run() {
    const auto start = MonoClock::now();
    std::optional<SmbConnection> conn;
    {
      auto found = smb_pool().take(key_, MonoClock::now(), smb_timings().pool_idle_limit);
      own_.evict_n = static_cast<std::uint32_t>(found.evicted.size());
      conn = std::move(found.chosen);
    }  // the evicted connections close here, outside the pool's lock
    own_.pooled = conn ? PoolUse::Hit : PoolUse::Miss;
    if (!conn) {
      auto made = co_await connect_new(login_, share_);
      if (!made) co_return SmbFetch{fail(std::move(made.error())), FetchStats{}, {}, {}};
      conn = std::move(*made);
    }
    own_.connect_ms = ms_since(start);
    record_fetch_stat(stats_, [&](FetchStats& s) {
      s.pooled = own_.pooled;
      s.connect_ms = own_.connect_ms;
      s.evict_n = own_.evict_n;
    });

    const auto read_start = MonoClock::now();
    std::string last;
    for (int attempt = 1; attempt <= kSmbReadsPerConnection; ++attempt) {
      auto read = co_await read_watched(*conn);
      if (busy_) co_return written_meanwhile(std::move(*conn), read_start);
      if (read && !read->empty()) co_return succeed(std::move(*conn), std::move(*read), read_start);
      if (read) {
        last = "empty file";
        break;
      }
      last = std::move(read.error());
      if (last.starts_with(kSmbTooLarge)) {
        // Refused by its size alone: the connection is sound and goes back to the pool.
        smb_pool_release(key_, std::move(*conn));
        co_return finish(fail(SmbError{SmbError::Kind::TooLarge, std::move(last)}));
      }
      if (!is_sharing_error(last)) break;
      co_await pause_for(smb_timings().sharing_pause);
    }
    own_.read_ms = ms_since(read_start);
    record_fetch_stat(stats_, [&](FetchStats& s) {
      s.read_ms = own_.read_ms;
      s.bytes = 0;
    });
    if (last == "empty file") co_return finish(fail(SmbError{SmbError::Kind::Empty, last}));
    if (!is_network_error(last)) co_return finish(fail(classify_smb_error(last)));

    // One fresh connection in place of one that failed on the network. The first one stays
    // open until the fetch ends and never goes back to the pool.
    const auto reconnect_start = MonoClock::now();
    auto second = co_await connect_new(login_, share_);
    if (!second) co_return finish(fail(classify_smb_error(last)));
    own_.pooled = PoolUse::Miss;
    own_.connect_ms = ms_since(reconnect_start);
    record_fetch_stat(stats_, [&](FetchStats& s) {
      s.pooled = own_.pooled;
      s.connect_ms = own_.connect_ms;
    });
    const auto second_start = MonoClock::now();
    auto read = co_await read_watched(*second);
    if (busy_) co_return written_meanwhile(std::move(*second), second_start);
    if (read && !read->empty()) co_return succeed(std::move(*second), std::move(*read), second_start);
    own_.read_ms = ms_since(second_start);
    record_fetch_stat(stats_, [&](FetchStats& s) { s.read_ms = own_.read_ms; });
    if (read) co_return finish(fail(SmbError{SmbError::Kind::Empty, "empty file"}));
    co_return finish(fail(classify_smb_error(read.error())));
  }

 private:
  // The file; watched as a database, with the journal and log beside it in journal_ and log_,
  // and busy_ telling whether they held no one state of it.
  asio::awaitable<Result<std::string, std::string>> read_watched(SmbConnection& conn) {
    if (!watch_database_) co_return co_await smb_read_file_chunked(conn, path_, stats_, max_bytes_);
    DatabaseRead read = co_await smb_read_database(conn, path_, stats_, max_bytes_);
    busy_ = read.changed;
    if (!read.files) co_return fail(std::move(read.files.error()));
    journal_ = std::move(read.files->journal);
    log_ = std::move(read.files->log);
    co_return std::move(read.files->file);
  }

  SmbFetch written_meanwhile(SmbConnection used, MonoClock::time_point read_start) {
    own_.read_ms = ms_since(read_start);
    smb_pool_release(key_, std::move(used));
    record_fetch_stat(stats_, [&](FetchStats& s) { s.read_ms = own_.read_ms; });
    return finish(fail(SmbError{SmbError::Kind::Sharing, "being written"}));
  }

  SmbFetch succeed(SmbConnection used, std::string bytes, MonoClock::time_point read_start) {
    own_.read_ms = ms_since(read_start);
    own_.bytes = bytes.size();
    smb_pool_release(key_, std::move(used));
    record_fetch_stat(stats_, [&](FetchStats& s) {
      s.read_ms = own_.read_ms;
      s.bytes = own_.bytes;
    });
    return finish(std::move(bytes));
  }

  // The chunk counters reach the fetch's own copy only through the caller's record.
  SmbFetch finish(Result<std::string, SmbError> result) {
    record_fetch_stat(stats_, [&](FetchStats& s) {
      own_.chunks_done = s.chunks_done;
      own_.chunks_total = s.chunks_total;
    });
    if (!result) {
      journal_.clear();
      log_.clear();
    }
    return SmbFetch{std::move(result), own_, std::move(journal_), std::move(log_), busy_};
  }

  SmbLogin login_;
  std::string share_, path_;
  SharedFetchStats stats_;
  PoolKey key_;
  std::uint64_t max_bytes_;
  bool watch_database_;
  FetchStats own_;
  std::string journal_, log_;
  bool busy_ = false;
};

}  // namespace

IdlePool<SmbConnection>& smb_pool() {
  // Never destroyed: idle helpers end by themselves when the process does.
  static auto* pool = new IdlePool<SmbConnection>();
  return *pool;
}

PoolKey smb_pool_key(const SmbLogin& login, const std::string& share) {
  return PoolKey{login.host, share, login.user, login.domain, login.password};
}

void smb_pool_release(const PoolKey& key, SmbConnection connection) {
  // A connection the list had no room for is handed back and closes here, outside the lock.
  auto unkept = smb_pool().put(key, std::move(connection), MonoClock::now());
}

asio::awaitable<SmbFetch> smb_fetch_pooled(SmbLogin login, std::string share, std::string path,
                                           SharedFetchStats stats, std::uint64_t max_bytes, bool watch_database) {
  PooledFetch fetch(std::move(login), std::move(share), std::move(path), std::move(stats), max_bytes, watch_database);
  co_return co_await fetch.run();
}

}  // namespace shelvix
