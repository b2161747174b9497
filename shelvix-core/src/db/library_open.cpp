#include "db/library_open.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/runtime.h"

namespace shelvix {
namespace {

constexpr const char* kTimedOut = "timed out";

struct CacheEntry {
  std::shared_ptr<const std::string> bytes;
  MonoClock::time_point stored_at;
};
using ByteCache = std::unordered_map<std::string, CacheEntry>;

// Both live until the process ends; a runtime thread may still use them while it exits.
Guarded<ByteCache>& db_cache() {
  static auto* cache = new Guarded<ByteCache>();
  return *cache;
}
Guarded<Json>& last_diag_slot() {
  static auto* slot = new Guarded<Json>();
  return *slot;
}

std::atomic<std::int64_t> cache_clock_offset_ns{0};
// Of the first attempt and of the retry.
std::atomic<std::int64_t> first_limit_ms{std::chrono::milliseconds(kLoadTimeLimit).count()};
std::atomic<std::int64_t> retry_limit_ms{std::chrono::milliseconds(kLoadTimeLimit).count()};

MonoClock::time_point cache_now() { return MonoClock::now() + std::chrono::nanoseconds(cache_clock_offset_ns.load()); }

bool timed_out(const LoadAttempt& a) { return !a.bytes && a.bytes.error().find(kTimedOut) != std::string::npos; }

// A failed open, and whether it failed on kept bytes that are malformed.
struct OpenFailure {
  std::string text;
  bool kept_malformed = false;
};

// Every request gets a private database of its own, reading the shared bytes in place: they
// never change once cached, and the database keeps them alive while the request runs. Bytes
// just fetched are cached under `key` when they read as a Calibre library.
Result<OpenLibrary, OpenFailure> open_bytes(std::shared_ptr<const std::string> bytes, LibraryLocation location,
                                            BytesFrom from, std::optional<Json> diag,
                                            std::optional<std::string> key = {}) {
  const auto start = MonoClock::now();
  auto db = open_metadata_bytes(*bytes, bytes);
  if (!db) return fail(OpenFailure{core_error_display(db.error()), from != BytesFrom::Fetch && db.error().malformed});
  if (key && books_table_reads(db->get())) {
    auto cache = db_cache().lock();
    if (!cache.damaged()) cache->insert_or_assign(std::move(*key), CacheEntry{bytes, cache_now()});
  }
  if (diag) {
    (*diag)["open_ms"] = ms_since(start);
    (*diag)["bytes"] = bytes->size();
    store_last_diag(std::move(*diag));
  }
  return OpenLibrary{std::move(*db), std::move(location), from, {}};
}

std::uint64_t age_secs(const CacheEntry& entry) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(cache_now() - entry.stored_at).count()));
}

// The entry cached under `key`, when it is at most `max_age` old; an entry without bytes when
// there is none.
Result<CacheEntry, std::string> cached_entry(const std::string& key, std::optional<std::chrono::seconds> max_age) {
  auto cache = db_cache().lock();
  if (cache.damaged()) return fail("db cache poisoned: " + std::string(Guarded<ByteCache>::kDamage));
  auto it = cache->find(key);
  if (it == cache->end()) return CacheEntry{};
  if (max_age && age_secs(it->second) > static_cast<std::uint64_t>(max_age->count())) return CacheEntry{};
  return it->second;
}

// "less than a minute", "3 minutes", "5 hours", "2 days".
std::string age_words(std::uint64_t secs) {
  const auto count = [](std::uint64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (secs < 60) return "less than a minute";
  if (secs < 120 * 60) return count(secs / 60, "minute");
  if (secs < 48 * 3600) return count(secs / 3600, "hour");
  return count(secs / 86400, "day");
}

// Said with an answer that is an earlier state of the library, kept from before Calibre began
// the writes that no read could get between.
std::string earlier_state_note(std::uint64_t age) {
  const std::string as_it_was =
      age == kUnknownAge ? "as it was when last read" : "as it was " + age_words(age) + " ago";
  return "Calibre is writing the library \u2014 this is the library " + as_it_was +
         "; Reload shows the latest once Calibre is done";
}

}  // namespace

void set_load_time_limits_for_tests(std::chrono::milliseconds first, std::chrono::milliseconds retry) {
  first_limit_ms = first.count();
  retry_limit_ms = retry.count();
}
void advance_cache_clock_for_tests(std::chrono::nanoseconds by) { cache_clock_offset_ns += by.count(); }

std::string timeout_message(bool diag, std::uint64_t fetch1_ms, std::uint64_t fetch2_ms, const FetchStats& last) {
  std::string text = "Could not reach the Calibre library (timed out reading metadata.db - check host/share/path)";
  if (!diag) return text;
  return text + " [diag attempts=2 fetch1_ms=" + std::to_string(fetch1_ms) + " fetch2_ms=" + std::to_string(fetch2_ms) +
         " pooled=" + pool_use_text(last.pooled) + " connect_ms=" + std::to_string(last.connect_ms) +
         " read_ms=" + std::to_string(last.read_ms) + "]";
}

Json build_fetch_diag(int attempts, std::uint64_t fetch1_ms, std::uint64_t fetch2_ms, const FetchStats& last,
                      const FetchStats& first, const MetadataCopyStats& copy) {
  return {
      {"attempts", attempts},
      {"fetch1_ms", fetch1_ms},
      {"fetch1_pooled", pool_use_text(first.pooled)},
      {"fetch1_connect_ms", first.connect_ms},
      {"fetch1_read_ms", first.read_ms},
      {"fetch1_evict_n", first.evict_n},
      {"fetch1_chunks_done", first.chunks_done},
      {"fetch1_chunks_total", first.chunks_total},
      {"fetch2_ms", fetch2_ms},
      {"pooled", pool_use_text(last.pooled)},
      {"connect_ms", last.connect_ms},
      {"read_ms", last.read_ms},
      {"evict_n", last.evict_n},
      {"chunks_done", last.chunks_done},
      {"chunks_total", last.chunks_total},
      {"copy_hit", copy.copy_hit},
      {"copy_stale", copy.copy_stale},
      {"copy_ms", copy.copy_ms},
      {"copy_age_secs", copy.copy_age_secs},
      {"bytes", last.bytes},
      {"open_ms", 0},
      {"query_ms", 0},
      {"cached", false},
  };
}

void store_last_diag(Json diag) {
  auto slot = last_diag_slot().lock();
  if (!slot.damaged()) *slot = std::move(diag);
}

void note_query_ms(std::uint64_t ms) {
  auto slot = last_diag_slot().lock();
  if (!slot.damaged() && slot->is_object()) (*slot)["query_ms"] = ms;
}

Json last_diag() {
  auto slot = last_diag_slot().lock();
  if (slot.damaged() || !slot->is_object()) return Json::object();
  return *slot;
}

asio::awaitable<LoadAttempt> library_load_with_timeout(LibraryLocation location, bool fresh,
                                                      std::chrono::milliseconds limit) {
  const auto start = MonoClock::now();
  auto shared = std::make_shared<Guarded<FetchStats>>();
  // The other half leaves room for a read begun near its end, and for the answer after it.
  auto load = load_library_metadata(location, fresh, shared, limit / 2);
  auto loaded = co_await with_deadline(std::move(load), limit);
  LoadAttempt attempt{fail(std::string(kTimedOut)), {}, ms_since(start), {}};
  if (loaded) {
    if (loaded->result) {
      attempt.bytes = std::move(*loaded->result);
    } else {
      attempt.bytes = fail(core_error_display(loaded->result.error()));
    }
    attempt.stats = loaded->fetch;
    attempt.copy = loaded->copy;
    attempt.calibre_writing = loaded->calibre_writing;
    attempt.copy_while_writing = loaded->copy_while_writing;
    co_return attempt;
  }
  {
    auto measured = shared->lock();
    if (!measured.damaged()) attempt.stats = *measured;
  }
  attempt.elapsed_ms = std::max(attempt.elapsed_ms, whole_ms(limit));
  if (!fresh) {
    if (auto copy = read_copy_for(location)) {
      attempt.bytes = std::move(copy->bytes);
      attempt.copy.copy_stale = true;
    }
  }
  co_return attempt;
}

namespace {

// ---- one fetch for the requests of a library that want it at once ----
//
// At most one fetch runs per cache key, so that loads at once hold one load's memory and make
// one read and one recovery of the library; the requests that wait for it read its one byte
// buffer in place, as cache hits do.
// - A request that is not fresh takes the fetch under way, whichever it is: its bytes are at
//   least as new as those the byte cache would have given it.
// - A fresh request (File > Reload) is never answered with bytes whose read began before it was
//   asked: it takes only a fresh fetch that began after it asked (that fetch's read begins later
//   still); otherwise it waits for the fetch under way to end, and then begins one, or takes the
//   fresh one another request began meanwhile.
// - Time: a fetch keeps the limits of the request that began it, counted from that request's
//   asking. Every request that takes it asked later, so none waits longer than its own load
//   would have. A fresh request that waited for an older fetch has only the rest of its own
//   limits for the fetch it begins.
// - Every request that took a fetch gets its outcome: a failure or a time-out fails them all
//   alike, and none fetches again on its own. Only a request that is not fresh, whose shared
//   fresh fetch failed, then takes the on-disk copy, as its own load would have.
// - The bytes of a fetch go into the byte cache before the fetch ends: a request comes either
//   while the fetch runs, and takes it, or after, and finds them cached.

// What one fetch came to, as each request that shared it reads it.
struct Fetched {
  Result<std::shared_ptr<const std::string>, std::string> bytes = fail(std::string());
  BytesFrom from = BytesFrom::Fetch;
  Json diag;         // the fetch's diagnostics, made whether asked for or not: a sharer may ask
  std::string note;  // see OpenLibrary::note
  bool fresh = false;
  // Both attempts timed out: each request words the time-out by its own "diag".
  std::optional<std::pair<std::uint64_t, std::uint64_t>> timed_out_ms;
  FetchStats last_stats;
};

struct Fetch {
  bool fresh = false;
  MonoClock::time_point began;  // before its first read of the library
  std::optional<Fetched> outcome;
};

// One lock and one condition for every key: requests at once are few.
struct Fetches {
  std::mutex lock;
  std::condition_variable ended;
  std::unordered_map<std::string, std::shared_ptr<Fetch>> running;
  std::size_t waiting = 0;
};

Fetches& fetches() {
  static auto* f = new Fetches();
  return *f;
}

std::chrono::milliseconds both_limits() { return std::chrono::milliseconds(first_limit_ms + retry_limit_ms); }

// A request's turn: the bytes cached for it, the outcome of a fetch it shared, or a fetch of its
// own to run (with the moment its answer is due by, when it waited for another fetch first).
struct Turn {
  std::shared_ptr<const std::string> cached;
  std::optional<Fetched> shared;
  std::shared_ptr<Fetch> own;
  std::optional<MonoClock::time_point> due;
};

Result<Turn, std::string> take_turn(const std::string& key, bool fresh) {
  const auto asked = MonoClock::now();
  auto& f = fetches();
  std::unique_lock lock(f.lock);
  for (bool waited = false;; waited = true) {
    auto it = f.running.find(key);
    if (it == f.running.end()) {
      if (!fresh) {
        // Under the fetches' lock: a fetch that ended has cached its bytes by then.
        auto hit = cached_entry(key, kCacheMaxAgeSecs);
        if (!hit) return fail(std::move(hit.error()));
        if (hit->bytes) return Turn{std::move(hit->bytes), {}, {}, {}};
      }
      auto own = std::make_shared<Fetch>(Fetch{fresh, MonoClock::now(), std::nullopt});
      f.running.emplace(key, own);
      return Turn{{}, {}, std::move(own), waited ? std::optional(asked + both_limits()) : std::nullopt};
    }
    const std::shared_ptr<Fetch> running = it->second;
    const bool takes = !fresh || (running->fresh && running->began >= asked);
    ++f.waiting;
    f.ended.wait(lock, [&] { return running->outcome.has_value(); });
    --f.waiting;
    if (takes) return Turn{{}, running->outcome, {}, {}};
  }
}

// Ends the fetch a request runs: each request waiting for it gets the outcome. One left by an
// exception ends with the reply every fault gets.
class OwnFetch {
 public:
  OwnFetch(std::string key, std::shared_ptr<Fetch> fetch) : key_(std::move(key)), fetch_(std::move(fetch)) {}
  ~OwnFetch() {
    if (!fetch_) return;
    Fetched fault;
    fault.bytes = fail(std::string("internal panic"));
    end(std::move(fault));
  }
  OwnFetch(const OwnFetch&) = delete;
  OwnFetch& operator=(const OwnFetch&) = delete;

  void end(Fetched outcome) {
    auto& f = fetches();
    std::lock_guard lock(f.lock);
    fetch_->outcome = std::move(outcome);
    f.running.erase(key_);
    fetch_.reset();
    f.ended.notify_all();
  }

 private:
  std::string key_;
  std::shared_ptr<Fetch> fetch_;
};

// One attempt within `limit`; none at all when no time is left.
LoadAttempt attempt(const LibraryLocation& location, bool fresh, std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero())
    return LoadAttempt{fail(std::string(kTimedOut)), {}, 0, {}, false, false};
  return block_on(library_load_with_timeout(location, fresh, limit));
}

// The fetch: one attempt, one more after a time-out, and while Calibre writes the last good
// bytes of this library, however old.
Fetched fetch_library(const LibraryLocation& location, const std::string& key, bool fresh,
                      std::optional<MonoClock::time_point> due) {
  const auto limit = [&](std::int64_t ms) {
    const std::chrono::milliseconds whole(ms);
    if (!due) return whole;
    return std::min(whole, std::chrono::duration_cast<std::chrono::milliseconds>(*due - MonoClock::now()));
  };
  Fetched out;
  out.fresh = fresh;
  LoadAttempt last = attempt(location, fresh, limit(first_limit_ms));
  if (timed_out(last)) {
    const LoadAttempt first = std::move(last);
    last = attempt(location, fresh, limit(retry_limit_ms));
    out.diag = build_fetch_diag(2, first.elapsed_ms, last.elapsed_ms, last.stats, first.stats, last.copy);
    if (timed_out(last)) out.timed_out_ms = std::pair(first.elapsed_ms, last.elapsed_ms);
  } else {
    out.diag = build_fetch_diag(1, last.elapsed_ms, 0, last.stats, last.stats, last.copy);
  }
  out.last_stats = last.stats;
  if (!last.bytes && last.calibre_writing) {
    auto kept = cached_entry(key, std::nullopt);
    if (kept && kept->bytes) {
      out.diag["cached"] = true;
      out.bytes = std::move(kept->bytes);
      out.from = BytesFrom::Cache;
      out.note = earlier_state_note(age_secs(*kept));
      return out;
    }
  }
  if (!last.bytes) {
    out.bytes = fail(std::move(last.bytes.error()));
    return out;
  }
  out.bytes = std::make_shared<const std::string>(std::move(*last.bytes));
  out.from = last.copy.copy_hit || last.copy.copy_stale ? BytesFrom::Copy : BytesFrom::Fetch;
  if (last.copy_while_writing) out.note = earlier_state_note(last.copy.copy_age_secs);
  return out;
}

// A request that is not fresh, whose shared fresh fetch failed: the on-disk copy, where its own
// load would have taken it (for an SMB library always, for a local one past the limits).
void take_copy_after_failure(Fetched& shared, const LibraryLocation& location) {
  if (shared.bytes || !shared.fresh) return;
  if (std::holds_alternative<LocalLibrary>(location) && !shared.timed_out_ms) return;
  const auto start = MonoClock::now();
  auto copy = read_copy_for(location);
  if (!copy) return;
  shared.diag["copy_stale"] = true;
  shared.diag["copy_ms"] = ms_since(start);
  shared.diag["copy_age_secs"] = copy->age_secs;
  shared.bytes = std::make_shared<const std::string>(std::move(copy->bytes));
  shared.from = BytesFrom::Copy;
  shared.timed_out_ms.reset();
}

Result<OpenLibrary, OpenFailure> open_library_once(const Json& config) {
  auto location = parse_library_source(config);
  if (!location) return fail(OpenFailure{std::move(location.error())});
  std::string key = library_cache_key(config);
  const bool fresh = config_flag(config, "fresh");
  const bool diag = config_flag(config, "diag");

  auto turn = take_turn(key, fresh);
  if (!turn) return fail(OpenFailure{std::move(turn.error())});
  if (turn->cached) {
    std::optional<Json> hit_diag;
    if (diag) {
      hit_diag = build_fetch_diag(0, 0, 0, FetchStats{}, FetchStats{}, MetadataCopyStats{});
      (*hit_diag)["cached"] = true;
    }
    return open_bytes(std::move(turn->cached), std::move(*location), BytesFrom::Cache, std::move(hit_diag));
  }

  std::optional<OwnFetch> own;
  Fetched fetched;
  if (turn->own) {
    own.emplace(key, std::move(turn->own));
    fetched = fetch_library(*location, key, fresh, turn->due);
  } else {
    fetched = std::move(*turn->shared);
    if (!fresh) take_copy_after_failure(fetched, *location);
  }
  const auto ended = [&](Result<OpenLibrary, OpenFailure> r) {
    if (own) own->end(std::move(fetched));
    return r;
  };
  if (!fetched.bytes) {
    if (diag) store_last_diag(fetched.diag);
    std::string error = fetched.bytes.error();
    if (fetched.timed_out_ms) {
      error = timeout_message(diag, fetched.timed_out_ms->first, fetched.timed_out_ms->second, fetched.last_stats);
    }
    return ended(fail(OpenFailure{std::move(error)}));
  }
  // Only the request that fetched the bytes caches them: before the fetch ends.
  const bool newly_fetched = own && fetched.from != BytesFrom::Cache;
  auto opened = open_bytes(*fetched.bytes, std::move(*location), fetched.from,
                           diag ? std::optional<Json>(fetched.diag) : std::nullopt,
                           newly_fetched ? std::optional(std::move(key)) : std::nullopt);
  if (opened) opened->note = fetched.note;
  return ended(std::move(opened));
}

}  // namespace

std::size_t requests_waiting_for_a_fetch_for_tests() {
  auto& f = fetches();
  std::lock_guard lock(f.lock);
  return f.waiting;
}

Json forget_library_bytes(const Json& config) {
  {
    auto cache = db_cache().lock();
    if (!cache.damaged()) cache->erase(library_cache_key(config));
  }
  if (auto location = parse_library_source(config)) forget_copy_for(*location);
  Json fresh = config;
  fresh["fresh"] = "1";
  return fresh;
}

Result<OpenLibrary, std::string> open_library_cached(const Json& config) {
  auto opened = open_library_once(config);
  if (!opened && opened.error().kept_malformed) {
    opened = open_library_once(forget_library_bytes(config));
  }
  if (!opened) return fail(std::move(opened.error().text));
  return std::move(*opened);
}

}  // namespace shelvix
