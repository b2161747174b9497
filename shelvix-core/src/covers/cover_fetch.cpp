// Where a cover comes from: the core's cover cache, the local library folder or the SMB share.
#include <filesystem>

#include "base/blocking.h"
#include "base/file_read.h"
#include "base/paths.h"
#include "base/runtime.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "base/unique_fd.h"
#include "covers/covers.h"
#include "db/data_dir.h"
#include "epub/epub_cover.h"
#include "smb/smb_fetch.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

// One cover file for each book path, so a cover replaced in the library takes the place of the
// old one; beside it, the cover hash it was found under, where the request gave one.
fs::path cache_file(std::string_view book_path) { return covers_dir() / (sha256_hex(book_path) + ".jpg"); }
fs::path stamp_file(std::string_view book_path) { return covers_dir() / (sha256_hex(book_path) + ".stamp"); }

constexpr std::uint64_t kMaxStampBytes = 1024;

bool stamp_is(std::string_view book_path, std::string_view cover_hash) {
  auto stamp = read_regular_file(stamp_file(book_path), kMaxStampBytes, FileOwner::Core);
  return (stamp ? std::string_view(*stamp) : std::string_view()) == cover_hash;
}

// A regular file inside the library, opened without following a link put there since the
// check, and without blocking on anything that is not a plain file.
UniqueFd open_confined(const fs::path& root, const fs::path& path) {
  auto real = confined(root, path);
  if (!real) return {};
  // The real path has no link left in it: one put there since the check is not followed.
  auto fd = open_regular_file(*real, FileOwner::Core);
  if (!fd) return {};
  return std::move(*fd);
}

bool has_epub_extension(const fs::path& p) {
  return ascii_lower(p.filename().extension().string()) == ".epub";
}

std::optional<std::string> epub_cover_at(const fs::path& root, const fs::path& epub) {
  UniqueFd fd = open_confined(root, epub);
  if (!fd) return std::nullopt;
  auto cover = extract_epub_cover(fd.get());
  if (!cover || cover->empty()) return std::nullopt;
  return cover;
}

}  // namespace

std::optional<std::string> load_cached_cover(std::string_view book_path, std::string_view cover_hash) {
  if (!stamp_is(book_path, cover_hash)) return std::nullopt;
  auto bytes = read_regular_file(cache_file(book_path), kMaxCoverFileBytes, FileOwner::Core);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

void store_cached_cover(std::string_view book_path, std::string_view bytes, std::string_view cover_hash) {
  if (bytes.empty()) return;
  const fs::path path = cache_file(book_path);
  std::error_code ec;
  if ((fs::exists(path, ec) || ec) && stamp_is(book_path, cover_hash)) return;  // never rewritten under one hash
  // The cover before its stamp: a reader between the two takes the new cover for the old hash
  // (or fetches it again), never the old cover for the new one. A cache file is not worth a
  // flush to the disk: after a crash it is whole or absent, and found again either way.
  if (!write_file_atomically(path, bytes, Flush::No)) return;
  if (cover_hash.empty()) {
    fs::remove(stamp_file(book_path), ec);
  } else {
    write_file_atomically(stamp_file(book_path), cover_hash, Flush::No);
  }
}

void drop_cached_cover(std::string_view book_path) {
  std::error_code ec;
  fs::remove(cache_file(book_path), ec);
  fs::remove(stamp_file(book_path), ec);
}

std::optional<std::string> read_cover_file(const std::string& library_folder, const std::string& book_path) {
  std::error_code ec;
  const fs::path root = fs::canonical(library_folder, ec);
  if (ec) return std::nullopt;
  const fs::path p(book_path);
  const bool is_dir = fs::is_directory(p, ec);
  auto folder = confined(root, is_dir || !p.has_parent_path() ? p : p.parent_path());
  if (!folder) return std::nullopt;

  if (UniqueFd fd = open_confined(root, *folder / "cover.jpg")) {
    auto bytes = read_open_file(fd.get(), kMaxCoverFileBytes);
    if (bytes && !bytes->empty()) return std::move(*bytes);
  }
  if (!is_dir) return has_epub_extension(p) ? epub_cover_at(root, p) : std::nullopt;
  // In the order the file system lists the folder.
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!has_epub_extension(it->path())) continue;
    if (auto cover = epub_cover_at(root, it->path())) return cover;
  }
  return std::nullopt;
}

std::string cover_jpg_path(std::string_view book_path) {
  const std::string lower = ascii_lower(book_path);
  std::string_view folder = book_path;
  for (std::string_view ext : {".epub", ".pdf", ".kepub"}) {
    if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) {
      if (auto slash = book_path.rfind('/'); slash != std::string_view::npos) folder = book_path.substr(0, slash);
      break;
    }
  }
  return std::string(folder) + "/cover.jpg";
}

std::optional<std::string> smb_cover_path(const SmbSource& source, std::string_view book_path) {
  auto cover = split_smb_url(cover_jpg_path(book_path));
  if (!cover) return std::nullopt;
  const auto book = split_smb_url(book_path);
  const std::string_view host = book ? std::string_view(book->host) : std::string_view();
  const std::string_view share = book ? std::string_view(book->share) : std::string_view();
  if (host != source.host || share != source.share) return std::nullopt;
  return std::move(cover->rest);
}

asio::awaitable<std::optional<FoundCover>> find_cover(LibraryLocation location, std::string book_path,
                                                      std::string cover_hash, bool library_only) {
  if (book_path.empty()) co_return std::nullopt;
  // The cache comes first, so a cover once found shows even with the library out of reach.
  if (!library_only) {
    if (auto cached = load_cached_cover(book_path, cover_hash)) co_return FoundCover{std::move(*cached), true};
  }
  std::optional<std::string> bytes;
  if (const auto* local = std::get_if<LocalLibrary>(&location)) {
    // On a thread of its own, as the local metadata.db read: a slow or hung mount, or a large
    // EPUB, must not hold one of the runtime's four threads and with them every deadline.
    // Named first: GCC 12 destroys a temporary inside co_await twice.
    auto read = [folder = local->folder, book_path] { return read_cover_file(folder, book_path); };
    bytes = co_await on_own_thread(std::move(read));
  } else {
    const auto& smb = std::get<SmbSource>(location);
    auto path = smb_cover_path(smb, book_path);
    if (!path) co_return std::nullopt;
    SmbFetch fetched = co_await smb_fetch_pooled(smb.login, smb.share, std::move(*path), nullptr, kMaxCoverFileBytes);
    if (fetched.bytes) bytes = std::move(*fetched.bytes);
  }
  if (!bytes || bytes->empty()) co_return std::nullopt;
  co_return FoundCover{std::move(*bytes), false};
}

std::optional<std::string> cover_fetch_with_timeout(const LibraryLocation& location, const std::string& book_path,
                                                    const std::string& cover_hash,
                                                    std::chrono::steady_clock::duration limit, const CoverFit& fit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The cache, then (when what it held makes nothing) the library, within the one limit. `fit`
  // runs here, on the caller's thread: the callers give the parallelism, and the runtime's
  // threads stay free for the reads.
  for (const bool library_only : {false, true}) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    auto found = block_on(with_deadline(find_cover(location, book_path, cover_hash, library_only), left));
    if (!found || !*found) return std::nullopt;
    std::optional<std::string> made = fit ? fit((*found)->bytes) : std::optional((*found)->bytes);
    if (made) {
      if (!(*found)->cached) store_cached_cover(book_path, (*found)->bytes, cover_hash);
      return made;
    }
    if (!(*found)->cached) return std::nullopt;  // not kept: the next request reads the library again
    drop_cached_cover(book_path);
  }
  return std::nullopt;
}

}  // namespace shelvix
