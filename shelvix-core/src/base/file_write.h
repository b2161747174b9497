// Writing files the core keeps: whole writes, replacement through one rename, and the names of
// temporary files. Errors come back as values (false, nothing); the callers decide what a
// failed write means (usually nothing: the files are caches).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shelvix {

// Which file a path named at one moment: a rename puts a different inode in place.
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Whether a replaced file reaches the disk before its rename: a file worth keeping through a
// crash, or a cache file, which is whole or absent after one and found again either way.
enum class Flush { Yes, No };

// Replaces `target` by `bytes` through a sibling temporary file and one rename, so a reader
// sees the old file or the new one, never a part. Empty bytes leave the target alone.
// Gives the stamp of the file it put in place, or nothing when the target was left as it was.
std::optional<FileStamp> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                               Flush flush = Flush::Yes);

// Writes all of `bytes` to `fd`, again after a short write or a signal; false with errno set.
bool write_all(int fd, std::string_view bytes);

// "<pid>-<nanos>", or "<pid>-<n>-<nanos>" with a counter: the part of a temporary name that
// no other process, and no other call of this one, uses at the same moment.
std::string temp_name_part(std::optional<std::uint64_t> n = std::nullopt);

}  // namespace shelvix
