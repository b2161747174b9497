// The core's own per-user folder (not the front end's): the SMB metadata copy, the cover
// cache and the Kobo book list. Nothing here reports an error: the copy is an optimisation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace shelvix {

enum class LibraryKind { Local, Smb };

// <XDG data home>/marvek/Shelvix/data, made if missing; "." when there is no home at all.
std::filesystem::path core_data_dir();
std::filesystem::path covers_dir();
std::filesystem::path metadata_cache_path(LibraryKind kind);

inline constexpr std::uint64_t kUnknownAge = UINT64_MAX;

struct MetadataCopy {
  std::string bytes;
  std::uint64_t age_secs = 0;  // kUnknownAge when it cannot be told
};

// The whole file with its age, or nothing for a missing, unreadable or empty file.
std::optional<MetadataCopy> read_metadata_copy(const std::filesystem::path& path);

// Which file a path named at one moment: a rename puts a different inode in place.
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Replaces `target` by `bytes` through a sibling temporary file and one rename, so a reader
// sees the old file or the new one, never a part. Empty bytes leave the target alone.
// Gives the stamp of the file it put in place, or nothing when the target was left as it was.
std::optional<FileStamp> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Writes all of `bytes` to `fd`, again after a short write or a signal; false with errno set.
bool write_all(int fd, std::string_view bytes);

// The whole content of a file, or nothing; `error` gets the system's text on failure. At most
// `limit` bytes are read, so a device or an endless pipe cannot fill the memory.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::string* error = nullptr,
                                           std::size_t limit = SIZE_MAX);

}  // namespace shelvix
