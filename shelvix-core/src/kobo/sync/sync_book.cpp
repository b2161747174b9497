/*
 * Loads what a book copy needs from the library, the EPUB's bytes and a destination path, and
 * words the errors that stop a copy. load_sync_book fetches the metadata database as bytes, looks
 * the book up in them on a thread of its own, and builds the EPUB's location from the row. The
 * library's kind then picks the reader: a local file confined to the library folder, or a fetch
 * from the configured share. Failures of the fetch, the lookup or the read come back as NoEpub,
 * while a file of zero bytes gets its own error.
 */
#include "kobo/sync/sync_book.h"

#include <filesystem>

#include "base/blocking.h"
#include "base/file_read.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "db/book_lookup.h"
#include "db/memdb.h"
#include "db/metadata_fetch.h"
#include "kobo/book_match.h"
#include "kobo/device_path.h"
#include "kobo/sync/copy_guard.h"
#include "smb/smb_fetch.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

constexpr SyncError no_epub() { return {SyncError::Kind::NoEpub, {}}; }

std::optional<BookToCopy> book_row(std::string metadata, std::int64_t book_id) {
  auto db = open_metadata_bytes(std::move(metadata));
  if (!db) return std::nullopt;
  // Declared after db, so it is destroyed first and covers the query while the connection is still
  // open.
  StatementDeadline deadline(db->get());
  return book_to_copy(db->get(), book_id);
}

std::optional<std::string> read_book_file(const fs::path& path) {
  auto bytes = read_regular_file(path, kMaxSyncEpubBytes, FileOwner::Outside);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

asio::awaitable<Result<std::string, SyncError>> read_smb_epub(const SmbSource& smb, const std::string& location) {
  auto url = split_smb_url(location);
  // Only the rest of the URL goes to the fetch, beside the configured login and share; without
  // this check a path on another server would be looked up on this one.
  if (!url || url->host != smb.host || url->share != smb.share) co_return fail(no_epub());
  SmbFetch fetched = co_await smb_fetch_pooled(smb.login, smb.share, std::move(url->rest), nullptr, kMaxSyncEpubBytes);
  if (!fetched.bytes) co_return fail(no_epub());
  co_return std::move(*fetched.bytes);
}

}  // namespace

std::string sync_failed_message(const SyncError& error) {
  switch (error.kind) {
    case SyncError::Kind::NoEpub:
      return "No EPUB format in Calibre for this book — sync needs an EPUB.";
    case SyncError::Kind::EmptyEpub:
      return "Calibre's EPUB file is empty — not syncing.";
    case SyncError::Kind::StorageFull:
      return "Kobo storage is full — free space and try again.";
    case SyncError::Kind::CopyInProgress:
      return std::string(kCopyInProgress);
    case SyncError::Kind::OtherFileOnDevice:
      return "Another file named \"" + shown_device_path(error.text) +
             "\" is on the Kobo — it is not this book, so it was neither replaced nor opened.";
    case SyncError::Kind::Other:
      break;
  }
  return "Sync failed: " + utf8_prefix(error.text, 300);
}

Result<std::string, SyncError> read_local_epub(const std::string& library_folder, const std::string& path) {
  std::error_code ec;
  const fs::path root = fs::canonical(library_folder, ec);
  if (ec) return fail(no_epub());
  const auto real = confined(root, path);
  if (!real || !fs::is_regular_file(*real, ec)) return fail(no_epub());
  // Opens the resolved path that passed the checks, not the one given, whose links might lead
  // elsewhere by now.
  auto bytes = read_book_file(*real);
  if (!bytes) return fail(no_epub());
  return std::move(*bytes);
}

asio::awaitable<Result<SyncBook, SyncError>> load_sync_book(LibraryLocation library, std::int64_t book_id) {
  auto fetching = fetch_metadata_db(library);
  auto metadata = co_await std::move(fetching);
  if (!metadata || metadata->empty()) co_return fail(no_epub());
  // A query on a crafted database may run to its deadline: off the runtime's threads.
  auto lookup = [bytes = std::move(*metadata), book_id]() mutable { return book_row(std::move(bytes), book_id); };
  const std::optional<BookToCopy> row = co_await on_own_thread(std::move(lookup));
  if (!row) co_return fail(no_epub());

  const std::string location = book_folder_path(library, row->epub_path);
  Result<std::string, SyncError> epub = fail(no_epub());
  if (const auto* local = std::get_if<LocalLibrary>(&library)) {
    // Both strings are captured by value, so the work on the other thread does not point into this
    // coroutine's frame.
    auto read = [folder = local->folder, location] { return read_local_epub(folder, location); };
    epub = co_await on_own_thread(std::move(read));
  } else {
    epub = co_await read_smb_epub(std::get<SmbSource>(library), location);
  }
  if (!epub) co_return fail(std::move(epub.error()));
  if (epub->empty()) co_return fail(SyncError{SyncError::Kind::EmptyEpub, {}});
  co_return SyncBook{std::move(*epub), predict_kobo_path(row->title, row->author_sort, row->author_name)};
}

}  // namespace shelvix
