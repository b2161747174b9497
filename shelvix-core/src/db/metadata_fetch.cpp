#include "db/metadata_fetch.h"

#include <asio/this_coro.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/blocking.h"
#include "base/clock.h"
#include "base/db_header.h"
#include "base/file_read.h"
#include "base/runtime.h"
#include "base/sqlite_lock.h"
#include "base/utf8.h"
#include "db/memdb.h"
#include "db/recovery.h"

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

// How the copy was read, in its record: as one state of the file, its journal and its log, with
// the change counter read before the first look and after the last and the journal watched
// between chunks.
constexpr int kReadAsOneState = 3;

// The SMB copy, only when its record names this source and this very file, and says it was
// read as one committed state of the library. A copy kept by an earlier version may mix two,
// whatever its record says (a writer through another SMB client moves neither the size nor the
// times that version watched): it is fetched again.
std::optional<MetadataCopy> read_smb_copy(const SmbSource& source) {
  auto record = copy_record_of(source);
  if (!record) return std::nullopt;
  const auto checked = record->find("checked");
  if (checked == record->end() || *checked != kReadAsOneState) return std::nullopt;
  const auto path = metadata_cache_path(LibraryKind::Smb);
  const auto before = file_stamp(path);
  if (!before || before != recorded_stamp(*record)) return std::nullopt;
  auto copy = read_metadata_copy(path);
  // A copy put in place while we read is another load's: leave it to its own record.
  if (!copy || file_stamp(path) != before) return std::nullopt;
  return copy;
}

CoreError local_read_error(const fs::path& path, const ReadFailure& failure) {
  // A file too large for the in-memory open is refused by its size, without reading it; a FIFO
  // or a device is refused at once rather than read or waited on.
  if (failure.kind != ReadFailure::Kind::Failed) return CoreError::unreadable(failure.text());
  return CoreError::not_found("file://" + path.string(), utf8_prefix(utf8_lossy(failure.text()), kMaxPlatformText));
}

FileLook look_of(const struct stat& st) {
  const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return {true, static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)), ns(st.st_mtim), ns(st.st_ctim),
          static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// How the file at `path` looks now; nothing there is no file.
FileLook look_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? look_of(st) : FileLook{};
}

// The first bytes of an open file as they are now.
std::string head_of(int fd, std::size_t n) {
  std::string head(n, '\0');
  ssize_t got = -1;
  do {
    got = ::pread(fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return head;
}

// A journal or a log beside the database: whole, or its first `n` bytes; empty when it has gone
// meanwhile.
Result<std::string, CoreError> read_beside(const fs::path& path, std::optional<std::size_t> n = std::nullopt) {
  auto fd = open_regular_file(path, FileOwner::Outside);
  if (fd) {
    if (n) return head_of(fd->get(), *n);
    auto bytes = read_open_file(fd->get(), kMaxMetadataBytes);
    if (bytes) return std::move(*bytes);
    if (bytes.error().missing()) return std::string();
    return fail(CoreError::unreadable(path.filename().string() + ": " + bytes.error().text()));
  }
  if (fd.error().missing()) return std::string();
  return fail(CoreError::unreadable(path.filename().string() + ": " + fd.error().text()));
}

FetchedBytes local_failure(CoreError error) { return {fail(std::move(error)), {}}; }

// How long a local read waits for SQLite's shared lock: longer than a commit's writes and syncs
// on a busy disk (a read around one would only be read again), short beside a load. A writer
// that holds its exclusive lock for longer (a large transaction whose pages spilled) is read
// around, as where no lock can be had.
constexpr std::chrono::milliseconds kLockPatience{1000};

// Whether SQLite would take the file a journal names as its super-journal to be there (a file
// that is empty does not count). Looked at only: never opened or removed.
bool super_journal_there(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0);
}

// The local metadata.db. Watched, with its journal and log, as one state of the three
// (DbReadStart in base/db_header.h says why this is enough): under SQLite's own shared lock
// where it can be had, so that no writer writes the file meanwhile; else with the change
// counter read before the first look and after the last, and the journal looked at between the
// file's pieces. Then how each looks (its size, its times in nanoseconds, which file it is), the
// log and the journal that hold bytes, the file with its header before and after, the log's
// header again, and how each looks after. Anything that changed meanwhile marks the read as
// written meanwhile; a journal to roll back or a log to apply is then given to SQLite's own
// recovery.
FetchedBytes read_local_file(const std::string& folder, bool watch) {
  pass_local_read_gate();
  const fs::path path = fs::path(folder) / "metadata.db";
  const fs::path journal = db_journal_path(path.string()), log = db_log_path(path.string());
  auto fd = open_regular_file(path, FileOwner::Outside);
  if (!fd) return local_failure(local_read_error(path, fd.error()));
  const std::string at = "file://" + path.string();
  if (!watch) {
    auto bytes = read_open_file(fd->get(), kMaxMetadataBytes);
    if (!bytes) return local_failure(local_read_error(path, bytes.error()));
    if (bytes->empty()) return local_failure(CoreError::empty(at));
    return {std::move(*bytes), {}};
  }

  run_db_read_hook(DbReadPoint::Start, false);
  SqliteSharedLock lock(fd->get(), kLockPatience);
  DbReadStart start;
  start.locked = lock.held();
  const bool locked = start.locked;
  if (!locked) start.first_header = parse_db_header(head_of(fd->get(), kDbHeaderBytes));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return local_failure(local_read_error(path, {ReadFailure::Kind::Failed, errno}));
  start.look = {look_of(st), look_at(journal), look_at(log)};
  run_db_read_hook(DbReadPoint::Looked, locked);
  // Under the lock, a journal while some writer holds its reserved lock is that live writer's,
  // and the file the last committed state: it is not read.
  const auto live_writer = [&] { return locked && lock.reserved_by_another().value_or(false); };
  DbFiles files;
  for (const auto& [wanted, from, into] : {std::tuple(start.look.log.has_bytes(), &log, &files.log),
                                           std::tuple(start.look.journal.has_bytes() && !live_writer(), &journal, &files.journal)}) {
    if (!wanted) continue;
    auto read = read_beside(*from);
    if (!read) return local_failure(std::move(read.error()));
    *into = std::move(*read);
  }
  run_db_read_hook(DbReadPoint::Beside, locked);
  start.header = parse_db_header(head_of(fd->get(), kDbHeaderBytes));
  bool first_piece = true;
  const auto between_pieces = [&] {
    if (std::exchange(first_piece, false)) run_db_read_hook(DbReadPoint::FirstChunk, locked);
    return locked || start.journal_stands(look_at(journal));
  };
  auto bytes = read_open_file(fd->get(), kMaxMetadataBytes, between_pieces);
  if (!bytes && bytes.error().kind == ReadFailure::Kind::Stopped) return {fail(CoreError::other(kCalibreWriting)), {}, true};
  if (!bytes) return local_failure(local_read_error(path, bytes.error()));
  files.file = std::move(*bytes);
  run_db_read_hook(DbReadPoint::FileRead, locked);
  const std::string header_after = head_of(fd->get(), kDbHeaderBytes);
  std::string log_head;
  if (!files.log.empty()) {
    auto again = read_beside(log, kLogHeaderBytes);
    if (!again) return local_failure(std::move(again.error()));
    log_head = std::move(*again);
  }
  const DbLook after{look_at(path), look_at(journal), look_at(log)};
  run_db_read_hook(DbReadPoint::LookedAfter, locked);
  const std::string header_last = locked ? std::string() : head_of(fd->get(), kDbHeaderBytes);
  // A writer that took its reserved lock after the journal was read began its transaction
  // then: what was read of its journal is no hot journal.
  if (live_writer()) files.journal.clear();
  lock.release();
  if (!start.one_state(files, after, header_after, log_head, header_last)) {
    return {fail(CoreError::other(kCalibreWriting)), {}, true};
  }
  if (files.file.empty()) return local_failure(CoreError::empty(at));
  // SQLite's rule: a journal whose super-journal is gone belongs to a transaction that
  // committed, and is not rolled back.
  if (const auto super = super_journal_name(files.journal); super && !super_journal_there(*super)) files.journal.clear();
  auto recovered = recovered_database(std::move(files));
  if (!recovered) return local_failure(std::move(recovered.error()));
  return {std::move(*recovered), {}};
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
  Json record = {
      {"host", source.host}, {"share", source.share}, {"path", source.metadata_path}, {"checked", kReadAsOneState}};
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
  if (fetch.bytes) {
    DbFiles files{std::move(*fetch.bytes), std::move(fetch.journal), std::move(fetch.log)};
    if (!needs_recovery(files)) co_return FetchedBytes{std::move(files.file), fetch.stats};
    // SQLite's recovery writes a private copy: a thread of its own, not one of the runtime's.
    auto recover = [files = std::move(files)]() mutable { return recovered_database(std::move(files)); };
    auto recovered = co_await on_own_thread(std::move(recover));
    if (!recovered) co_return FetchedBytes{fail(std::move(recovered.error())), fetch.stats};
    co_return FetchedBytes{std::move(*recovered), fetch.stats};
  }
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
      co_return LoadedMetadata{std::move(copy->first.bytes), {copy->second, copy->first.age_secs, false, true},
                               fetched.stats, false, fetched.calibre_writing};
    }
  }
  co_return LoadedMetadata{std::move(fetched.result), {}, fetched.stats, fetched.calibre_writing};
}

}  // namespace shelvix
