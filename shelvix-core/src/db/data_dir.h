// The library's files in the core data folder: the metadata copies and their age. The folder
// and the file helpers themselves are base's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/data_dir.h"
#include "base/file_read.h"
#include "base/file_write.h"

namespace shelvix {

enum class LibraryKind { Local, Smb };

std::filesystem::path metadata_cache_path(LibraryKind kind);

inline constexpr std::uint64_t kUnknownAge = UINT64_MAX;

struct MetadataCopy {
  std::string bytes;
  std::uint64_t age_secs = 0;  // kUnknownAge when it cannot be told
};

// The whole file with its age, or nothing for a missing, unreadable or empty file, and for
// anything that is not a regular file of its own name.
std::optional<MetadataCopy> read_metadata_copy(const std::filesystem::path& path);

}  // namespace shelvix
