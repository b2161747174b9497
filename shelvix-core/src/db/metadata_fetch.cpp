#include "db/metadata_fetch.h"

#include <asio/this_coro.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/blocking.h"
#include "base/clock.h"
#include "base/db_header.h"
#include "base/file_read.h"
#include "base/runtime.h"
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

// The record of the SMB copy, when it names this source.
std::optional<Json> copy_record_of(const SmbSource& source) {
  auto text = read_regular_file(copy_source_path(), 1 << 16, FileOwner::Core);
  if (!text) return std::nullopt;
  auto record = parse_json(*text);
  if (!record || !record->is_object()) return std::nullopt;
  if (json_text(*record, "host") != source.host || json_text(*record, "share") != source.share ||
      json_text(*record, "path") != source.metadata_path) {
    return std::nullopt;
  }
  return std::move(*record);
}

// The SMB copy, only when its record names this source and this very file, and says it was
// read as one committed state of the library (a copy kept before reads were checked may mix
// two, and is fetched again).
std::optional<MetadataCopy> read_smb_copy(const SmbSource& source) {
  auto record = copy_record_of(source);
  if (!record) return std::nullopt;
  const auto checked = record->find("checked");
  if (checked == record->end() || *checked != true) return std::nullopt;
  const auto path = metadata_cache_path(LibraryKind::Smb);
  const auto before = file_stamp(path);
  if (!before || before != recorded_stamp(*record)) return std::nullopt;
  auto copy = read_metadata_copy(path);
  // A copy put in place while we read is another load's: leave it to its own record.
  if (!copy || file_stamp(path) != before) return std::nullopt;
  return copy;
}

bool local_file_has_bytes(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

CoreError local_read_error(const fs::path& path, const ReadFailure& failure) {
  // A file too large for the in-memory open is refused by its size, without reading it; a FIFO
  // or a device is refused at once rather than read or waited on.
  if (failure.kind != ReadFailure::Kind::Failed) return CoreError::unreadable(failure.text());
  return CoreError::not_found("file://" + path.string(), utf8_prefix(utf8_lossy(failure.text()), kMaxPlatformText));
}

// The first bytes of the open file and its size, as they are now.
std::pair<std::string, std::uint64_t> header_and_size(int fd) {
  std::string header(kDbHeaderBytes, '\0');
  ssize_t n = -1;
  do {
    n = ::pread(fd, header.data(), header.size(), 0);
  } while (n < 0 && errno == EINTR);
  header.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  struct stat st {};
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)) : 0;
  return {std::move(header), size};
}

// The local metadata.db. Watched, the read is one Calibre committed: the header and the size
// are taken before and after it, with a look for a hot journal between, and a commit that
// landed inside the read marks it as written meanwhile.
FetchedBytes read_local_file(const std::string& folder, bool watch) {
  pass_local_read_gate();
  const fs::path path = fs::path(folder) / "metadata.db";
  auto fd = open_regular_file(path, FileOwner::Outside);
  if (!fd) return {fail(local_read_error(path, fd.error())), {}};
  const auto writing = [] { return FetchedBytes{fail(CoreError::other(kCalibreWriting)), {}, true}; };
  DbReadStart start;
  if (watch) {
    auto [header, size] = header_and_size(fd->get());
    start = {parse_db_header(header), size};
    if (start.header && start.header->wal && local_file_has_bytes(db_log_path(path.string()))) {
      return {fail(CoreError::other(kUncheckpointedLog)), {}};
    }
    if (local_file_has_bytes(db_journal_path(path.string()))) return writing();
  }
  auto bytes = read_open_file(fd->get(), kMaxMetadataBytes, watch ? std::function<void()>(run_db_read_hook) : nullptr);
  if (!bytes) return {fail(local_read_error(path, bytes.error())), {}};
  if (bytes->empty()) return {fail(CoreError::not_found("file://" + path.string(), "empty file")), {}};
  if (watch) {
    if (local_file_has_bytes(db_journal_path(path.string()))) return writing();
    auto [header, size] = header_and_size(fd->get());
    if (!start.same_commit(*bytes, header, size)) return writing();
  }
  return {std::move(*bytes), {}};
}

FetchedBytes read_local(const std::string& folder, bool watch) {
  const auto start = MonoClock::now();
  FetchedBytes out = read_local_file(folder, watch);
  out.stats.read_ms = ms_since(start);
  out.stats.bytes = out.result ? out.result->size() : 0;
  return out;
}

constexpr std::chrono::milliseconds kWritingPause{200};

// Reads until a read holds one committed state of the library, for up to `patience`.
asio::awaitable<FetchedBytes> fetch_unwritten(const LibraryLocation& location, SharedFetchStats stats,
                                              std::chrono::milliseconds patience) {
  const auto give_up = MonoClock::now() + patience;
  for (;;) {
    auto fetched = co_await db_fetch_timed(location, stats, true);
    if (!fetched.calibre_writing) co_return fetched;
    if (MonoClock::now() + kWritingPause >= give_up) {
      fetched.result = fail(CoreError::other(kCalibreWriting));
      co_return fetched;
    }
    co_await pause_for(kWritingPause);
  }
}

}  // namespace

void set_local_read_gate_for_tests(std::function<void()> gate) {
  std::lock_guard lock(gate_lock);
  local_read_gate = std::move(gate);
}

Result<std::string, CoreError> read_local_metadata_db(const std::string& folder) {
  return std::move(read_local_file(folder, false).result);
}

std::optional<MetadataCopy> read_copy_for(const LibraryLocation& location) {
  const auto* smb = std::get_if<SmbSource>(&location);
  auto copy = smb ? read_smb_copy(*smb) : read_metadata_copy(metadata_cache_path(LibraryKind::Local));
  // A copy damaged since it was written is no copy: the load fetches, as for a missing one.
  if (copy && !opens_as_calibre_library(copy->bytes)) return std::nullopt;
  return copy;
}

void write_copy_for(const SmbSource& source, std::string_view bytes) {
  auto stamp = write_file_atomically(metadata_cache_path(LibraryKind::Smb), bytes);
  if (!stamp) return;
  Json record = {{"host", source.host}, {"share", source.share}, {"path", source.metadata_path}, {"checked", true}};
  record["device"] = stamp->device;
  record["inode"] = stamp->inode;
  record["size"] = stamp->size;
  write_file_atomically(copy_source_path(), print_json(record));
}

void forget_copy_for(const LibraryLocation& location) {
  const auto* smb = std::get_if<SmbSource>(&location);
  if (!smb || !copy_record_of(*smb)) return;
  std::error_code ec;
  fs::remove(copy_source_path(), ec);
  fs::remove(metadata_cache_path(LibraryKind::Smb), ec);
}

asio::awaitable<FetchedBytes> db_fetch_timed(LibraryLocation location, SharedFetchStats stats, bool watch) {
  if (auto* local = std::get_if<LocalLibrary>(&location)) {
    // On a thread of its own: a read that hangs (a FIFO, a dead mount) must not hold the runtime.
    // Named first: GCC 12 destroys a temporary inside co_await twice.
    auto read = [folder = std::move(local->folder), watch] { return read_local(folder, watch); };
    co_return co_await on_own_thread(std::move(read));
  }
  auto& smb = std::get<SmbSource>(location);
  // Named first: GCC 12 destroys a temporary inside co_await twice.
  auto fetching = smb_fetch_pooled(smb.login, smb.share, smb.metadata_path, std::move(stats), kMaxMetadataBytes, watch);
  auto fetch = co_await std::move(fetching);
  if (fetch.busy) co_return FetchedBytes{fail(CoreError::other(kCalibreWriting)), fetch.stats, true};
  if (fetch.log_pending) co_return FetchedBytes{fail(CoreError::other(kUncheckpointedLog)), fetch.stats};
  if (fetch.bytes) co_return FetchedBytes{std::move(*fetch.bytes), fetch.stats};
  CoreError error = core_error_from_smb(std::move(fetch.bytes.error()));
  if (error.has_place()) error.at = "smb://" + smb.host + "/" + smb.share + "/" + smb.metadata_path;
  co_return FetchedBytes{fail(std::move(error)), fetch.stats};
}

asio::awaitable<Result<std::string, CoreError>> fetch_metadata_db(LibraryLocation location) {
  auto unread = std::make_shared<Guarded<FetchStats>>();
  auto fetched = co_await fetch_unwritten(location, std::move(unread), kLookupPatience);
  co_return std::move(fetched.result);
}

asio::awaitable<LoadedMetadata> load_library_metadata(LibraryLocation location, bool fresh, SharedFetchStats stats,
                                                      std::chrono::milliseconds patience) {
  if (std::holds_alternative<LocalLibrary>(location)) {
    auto fetched = co_await fetch_unwritten(location, std::move(stats), patience);
    co_return LoadedMetadata{std::move(fetched.result), {}, fetched.stats, fetched.calibre_writing};
  }
  const SmbSource source = std::get<SmbSource>(location);
  auto from_copy = [&]() -> std::optional<std::pair<MetadataCopy, std::uint64_t>> {
    const auto start = MonoClock::now();
    auto copy = read_copy_for(location);
    if (!copy) return std::nullopt;
    return std::pair{std::move(*copy), ms_since(start)};
  };
  if (!fresh) {
    if (auto copy = from_copy()) {
      co_return LoadedMetadata{std::move(copy->first.bytes), {copy->second, copy->first.age_secs, true, false}, {}};
    }
  }
  auto fetched = co_await fetch_unwritten(location, std::move(stats), patience);
  if (fetched.result) {
    // An abandoned load writes nothing, and bytes that are no library are not kept.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none && opens_as_calibre_library(*fetched.result)) {
      write_copy_for(source, *fetched.result);
    }
    co_return LoadedMetadata{std::move(fetched.result), {}, fetched.stats};
  }
  // Another load, here or in another process, may have written the copy meanwhile. While
  // Calibre writes, the copy is the last good library even for a fresh request.
  if (!fresh || fetched.calibre_writing) {
    if (auto copy = from_copy()) {
      co_return LoadedMetadata{std::move(copy->first.bytes), {copy->second, copy->first.age_secs, false, true}, fetched.stats};
    }
  }
  co_return LoadedMetadata{std::move(fetched.result), {}, fetched.stats, fetched.calibre_writing};
}

}  // namespace shelvix
