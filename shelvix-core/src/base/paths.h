// What a path or a library URL names: the real place of a path that must stay inside a
// folder, and the host, share and rest of an "smb://" URL. Text and file system only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shelvix {

// The real place of `path` when it lies inside `root` (itself canonical), or nothing.
std::optional<std::filesystem::path> confined(const std::filesystem::path& root, const std::filesystem::path& path);

struct SmbUrl {
  std::string host, share, rest;
};
std::optional<SmbUrl> split_smb_url(std::string_view url);

}  // namespace shelvix
