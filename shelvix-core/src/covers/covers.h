// Covers of book folders: the core's cover cache, the local road (cover.jpg, then the folder's
// EPUBs, confined to the library folder), the SMB road's path checks and JPEG thumbnails on
// libvips. Borrows: the data folder, the pooled SMB fetch and the EPUB reader.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/library_config.h"

namespace shelvix {

inline constexpr std::chrono::seconds kCoverTimeLimit{15};
// What one cover may cost before it counts as no cover.
inline constexpr std::uint64_t kMaxCoverPixels = 100'000'000;  // checked from the header, before decoding
inline constexpr std::uint64_t kMaxCoverFileBytes = 64ull << 20;
inline constexpr int kThumbnailQuality = 75;

// Starts libvips once for the process (any thread may be first): one thread per operation, so
// the callers' threads give the parallelism; no operation cache; loaders marked unsafe for
// untrusted input are off.
void ensure_vips();

// What a cover's bytes become for the caller (a thumbnail), or nothing when they do not decode.
using CoverFit = std::function<std::optional<std::string>(std::string_view bytes)>;

// Everything the cover request does after reading its arguments, on the calling thread, within
// `limit`: the cover from the cache, else from the library, made into what `fit` makes of it (the
// bytes as found without one); what the library gave is kept in the cache under the book path
// and `cover_hash` (the library record's, which changes with the cover). Bytes `fit` makes
// nothing of are never kept, and a cached cover it makes nothing of is dropped and looked for
// again in the library.
std::optional<std::string> cover_fetch_with_timeout(const LibraryLocation& location, const std::string& book_path,
                                                    const std::string& cover_hash = {},
                                                    std::chrono::steady_clock::duration limit = kCoverTimeLimit,
                                                    const CoverFit& fit = {});

// Where a cover was found.
struct FoundCover {
  std::string bytes;
  bool cached = false;  // in the cover cache, not (this time) in the library
};
// The cover cache unless `library_only`, then the library: the bytes as found, not stored.
asio::awaitable<std::optional<FoundCover>> find_cover(LibraryLocation location, std::string book_path,
                                                      std::string cover_hash, bool library_only);

struct ThumbSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ThumbSize&) const = default;
};
// The size an image of w x h (all four non-zero) is reduced to for a box of W x H, or nothing
// when it already fits and goes back unchanged.
std::optional<ThumbSize> thumbnail_size(std::uint32_t w, std::uint32_t h, std::uint32_t W, std::uint32_t H);
// A JPEG that fits the box, the bytes themselves when the image already fits, or nothing for
// anything that is not a sound image within kMaxCoverPixels.
std::optional<std::string> make_thumbnail(std::string_view bytes, std::uint32_t W, std::uint32_t H);

// The cache keeps one cover for each book path, exactly as found, with the cover hash it was
// found under: a load with another hash finds nothing, and a store under another hash takes
// the old cover's place.
std::optional<std::string> load_cached_cover(std::string_view book_path, std::string_view cover_hash = {});
void store_cached_cover(std::string_view book_path, std::string_view bytes, std::string_view cover_hash = {});
// Removes the book path's cover and its hash from the cache.
void drop_cached_cover(std::string_view book_path);

// The local road: the book folder's cover.jpg, then its EPUBs. Nothing is read that does not
// resolve, after symlinks and "..", to a regular file inside `library_folder`.
std::optional<std::string> read_cover_file(const std::string& library_folder, const std::string& book_path);

std::string cover_jpg_path(std::string_view book_path);
// The path of the book's cover.jpg inside the configured share, or nothing when the book path
// names another host or share (compared byte for byte).
std::optional<std::string> smb_cover_path(const SmbSource& source, std::string_view book_path);

}  // namespace shelvix
