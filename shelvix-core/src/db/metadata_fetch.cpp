#include "db/metadata_fetch.h"

#include <asio/this_coro.hpp>

#include <mutex>

#include "base/blocking.h"
#include "base/clock.h"
#include "base/utf8.h"
#include "db/memdb.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

constexpr std::size_t kMaxPlatformText = 300;

std::mutex gate_lock;
std::function<void()> local_read_gate;

void pass_local_read_gate() {
  std::function<void()> gate;
  {
    std::lock_guard lock(gate_lock);
    gate = local_read_gate;
  }
  if (gate) gate();
}

// Beside smb-metadata.db: which share the copy came from and which file it was then.
fs::path copy_source_path() { return core_data_dir() / "smb-metadata-source.json"; }

std::optional<FileStamp> recorded_stamp(const Json& record) {
  FileStamp stamp;
  const std::initializer_list<std::pair<const char*, std::uint64_t*>> fields = {
      {"device", &stamp.device}, {"inode", &stamp.inode}, {"size", &stamp.size}};
  for (auto [key, slot] : fields) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number_unsigned()) return std::nullopt;
    *slot = it->get<std::uint64_t>();
  }
  return stamp;
}

// The SMB copy, only when its record names this source and this very file.
std::optional<MetadataCopy> read_smb_copy(const SmbSource& source) {
  auto text = read_regular_file(copy_source_path(), 1 << 16, FileOwner::Core);
  if (!text) return std::nullopt;
  auto record = parse_json(*text);
  if (!record || !record->is_object()) return std::nullopt;
  if (json_text(*record, "host") != source.host || json_text(*record, "share") != source.share ||
      json_text(*record, "path") != source.metadata_path) {
    return std::nullopt;
  }
  const auto path = metadata_cache_path(LibraryKind::Smb);
  const auto before = file_stamp(path);
  if (!before || before != recorded_stamp(*record)) return std::nullopt;
  auto copy = read_metadata_copy(path);
  // A copy put in place while we read is another load's: leave it to its own record.
  if (!copy || file_stamp(path) != before) return std::nullopt;
  return copy;
}

FetchedBytes local_read_stats(Result<std::string, CoreError> result, MonoClock::time_point start) {
  FetchStats stats;
  stats.read_ms = ms_since(start);
  stats.bytes = result ? result->size() : 0;
  return {std::move(result), stats};
}

}  // namespace

void set_local_read_gate_for_tests(std::function<void()> gate) {
  std::lock_guard lock(gate_lock);
  local_read_gate = std::move(gate);
}

Result<std::string, CoreError> read_local_metadata_db(const std::string& folder) {
  pass_local_read_gate();
  const fs::path path = fs::path(folder) / "metadata.db";
  const std::string at = "file://" + path.string();
  // A file too large for the in-memory open is refused by its size, without reading it; a FIFO
  // or a device is refused at once rather than read or waited on.
  auto bytes = read_regular_file(path, kMaxMetadataBytes, FileOwner::Outside);
  if (!bytes) {
    const ReadFailure& failure = bytes.error();
    if (failure.kind != ReadFailure::Kind::Failed) return fail(CoreError::unreadable(failure.text()));
    return fail(CoreError::not_found(at, utf8_prefix(utf8_lossy(failure.text()), kMaxPlatformText)));
  }
  if (bytes->empty()) return fail(CoreError::not_found(at, "empty file"));
  return std::move(*bytes);
}

std::optional<MetadataCopy> read_copy_for(const LibraryLocation& location) {
  if (const auto* smb = std::get_if<SmbSource>(&location)) return read_smb_copy(*smb);
  return read_metadata_copy(metadata_cache_path(LibraryKind::Local));
}

void write_copy_for(const SmbSource& source, std::string_view bytes) {
  auto stamp = write_file_atomically(metadata_cache_path(LibraryKind::Smb), bytes);
  if (!stamp) return;
  Json record = {{"host", source.host}, {"share", source.share}, {"path", source.metadata_path}};
  record["device"] = stamp->device;
  record["inode"] = stamp->inode;
  record["size"] = stamp->size;
  write_file_atomically(copy_source_path(), print_json(record));
}

asio::awaitable<FetchedBytes> db_fetch_timed(LibraryLocation location, SharedFetchStats stats) {
  if (auto* local = std::get_if<LocalLibrary>(&location)) {
    const auto start = MonoClock::now();
    // On a thread of its own: a read that hangs (a FIFO, a dead mount) must not hold the runtime.
    // Named first: GCC 12 destroys a temporary inside co_await twice.
    auto read = [folder = std::move(local->folder)] { return read_local_metadata_db(folder); };
    auto result = co_await on_own_thread(std::move(read));
    co_return local_read_stats(std::move(result), start);
  }
  auto& smb = std::get<SmbSource>(location);
  auto fetch = co_await smb_fetch_pooled(smb.login, smb.share, smb.metadata_path, std::move(stats));
  if (fetch.bytes) co_return FetchedBytes{std::move(*fetch.bytes), fetch.stats};
  CoreError error = core_error_from_smb(std::move(fetch.bytes.error()));
  if (error.has_place()) error.at = "smb://" + smb.host + "/" + smb.share + "/" + smb.metadata_path;
  co_return FetchedBytes{fail(std::move(error)), fetch.stats};
}

asio::awaitable<Result<std::string, CoreError>> fetch_metadata_db(LibraryLocation location) {
  auto unread = std::make_shared<Guarded<FetchStats>>();
  auto fetched = co_await db_fetch_timed(std::move(location), std::move(unread));
  co_return std::move(fetched.result);
}

asio::awaitable<LoadedMetadata> load_library_metadata(LibraryLocation location, bool fresh, SharedFetchStats stats) {
  if (std::holds_alternative<LocalLibrary>(location)) {
    auto fetched = co_await db_fetch_timed(std::move(location), std::move(stats));
    co_return LoadedMetadata{std::move(fetched.result), {}, fetched.stats};
  }
  const SmbSource source = std::get<SmbSource>(location);
  auto from_copy = [&]() -> std::optional<std::pair<MetadataCopy, std::uint64_t>> {
    const auto start = MonoClock::now();
    auto copy = read_smb_copy(source);
    if (!copy) return std::nullopt;
    return std::pair{std::move(*copy), ms_since(start)};
  };
  if (!fresh) {
    if (auto copy = from_copy()) {
      co_return LoadedMetadata{std::move(copy->first.bytes), {copy->second, copy->first.age_secs, true, false}, {}};
    }
  }
  auto fetched = co_await db_fetch_timed(std::move(location), std::move(stats));
  if (fetched.result) {
    // An abandoned load writes nothing.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) write_copy_for(source, *fetched.result);
    co_return LoadedMetadata{std::move(fetched.result), {}, fetched.stats};
  }
  if (!fresh) {
    // Another load, here or in another process, may have written the copy meanwhile.
    if (auto copy = from_copy()) {
      co_return LoadedMetadata{std::move(copy->first.bytes), {copy->second, copy->first.age_secs, false, true}, fetched.stats};
    }
  }
  co_return LoadedMetadata{std::move(fetched.result), {}, fetched.stats};
}

}  // namespace shelvix
