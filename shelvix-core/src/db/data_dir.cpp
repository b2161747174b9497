/*
 * Names the on-disk metadata copy of each library kind and reads such a copy back with its age,
 * treating one that cannot be used as absent.
 */
#include "db/data_dir.h"

#include <sys/stat.h>

#include <chrono>

#include "db/memdb.h"

namespace fs = std::filesystem;

namespace shelvix {

fs::path metadata_cache_path(LibraryKind kind) {
  return core_data_dir() / (kind == LibraryKind::Smb ? "smb-metadata.db" : "local-metadata.db");
}

std::optional<MetadataCopy> read_metadata_copy(const fs::path& path) {
  auto fd = open_regular_file(path, FileOwner::Core);
  if (!fd) return std::nullopt;
  // A copy too large for the in-memory open is no copy.
  auto bytes = read_open_file(fd->get(), kMaxMetadataBytes);
  if (!bytes || bytes->empty()) return std::nullopt;
  MetadataCopy copy{std::move(*bytes), kUnknownAge};
  // Asks the descriptor the bytes were read from, not the path, so the age belongs to the same
  // file even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0) {
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const auto now = std::chrono::system_clock::now();
    // A modification time in the future leaves kUnknownAge: the negative difference would wrap to
    // a huge unsigned age.
    if (modified <= now) {
      copy.age_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - modified).count());
    }
  }
  return copy;
}

}  // namespace shelvix
