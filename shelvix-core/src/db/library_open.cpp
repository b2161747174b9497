#include "db/library_open.h"

#include <atomic>
#include <memory>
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
  return OpenLibrary{std::move(*db), std::move(location), from};
}

// The bytes cached under `key`, when they are at most `max_age` old.
Result<std::shared_ptr<const std::string>, std::string> cached_bytes(const std::string& key,
                                                                     std::optional<std::chrono::seconds> max_age) {
  auto cache = db_cache().lock();
  if (cache.damaged()) return fail("db cache poisoned: " + std::string(Guarded<ByteCache>::kDamage));
  auto it = cache->find(key);
  if (it == cache->end()) return std::shared_ptr<const std::string>();
  if (max_age && std::chrono::duration_cast<std::chrono::seconds>(cache_now() - it->second.stored_at) > *max_age) {
    return std::shared_ptr<const std::string>();
  }
  return it->second.bytes;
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

Result<OpenLibrary, OpenFailure> open_library_once(const Json& config) {
  auto location = parse_library_source(config);
  if (!location) return fail(OpenFailure{std::move(location.error())});
  std::string key = library_cache_key(config);
  const bool fresh = config_flag(config, "fresh");
  const bool diag = config_flag(config, "diag");

  if (!fresh) {
    auto hit = cached_bytes(key, kCacheMaxAgeSecs);
    if (!hit) return fail(OpenFailure{std::move(hit.error())});
    if (*hit) {
      std::optional<Json> hit_diag;
      if (diag) {
        hit_diag = build_fetch_diag(0, 0, 0, FetchStats{}, FetchStats{}, MetadataCopyStats{});
        (*hit_diag)["cached"] = true;
      }
      return open_bytes(std::move(*hit), std::move(*location), BytesFrom::Cache, std::move(hit_diag));
    }
  }

  LoadAttempt last = block_on(library_load_with_timeout(*location, fresh, std::chrono::milliseconds(first_limit_ms)));
  Json fetch_diag;
  if (timed_out(last)) {
    const LoadAttempt first = std::move(last);
    last = block_on(library_load_with_timeout(*location, fresh, std::chrono::milliseconds(retry_limit_ms)));
    fetch_diag = build_fetch_diag(2, first.elapsed_ms, last.elapsed_ms, last.stats, first.stats, last.copy);
    if (timed_out(last)) last.bytes = fail(timeout_message(diag, first.elapsed_ms, last.elapsed_ms, last.stats));
  } else {
    fetch_diag = build_fetch_diag(1, last.elapsed_ms, 0, last.stats, last.stats, last.copy);
  }
  if (!last.bytes && last.calibre_writing) {
    // While Calibre writes, the last good bytes of this library answer, however old.
    auto kept = cached_bytes(key, std::nullopt);
    if (kept && *kept) {
      fetch_diag["cached"] = true;
      return open_bytes(std::move(*kept), std::move(*location), BytesFrom::Cache,
                        diag ? std::optional<Json>(std::move(fetch_diag)) : std::nullopt);
    }
  }
  if (!last.bytes) {
    if (diag) store_last_diag(std::move(fetch_diag));
    return fail(OpenFailure{std::move(last.bytes.error())});
  }
  const bool from_copy = last.copy.copy_hit || last.copy.copy_stale;
  return open_bytes(std::make_shared<const std::string>(std::move(*last.bytes)), std::move(*location),
                    from_copy ? BytesFrom::Copy : BytesFrom::Fetch,
                    diag ? std::optional<Json>(std::move(fetch_diag)) : std::nullopt, std::move(key));
}

}  // namespace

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
