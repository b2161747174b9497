// The hand-off's files in the core's data folder (the device book list). One place for the
// data folder and the file helpers, so that moving them is a change here only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shelvix {

// Far above the list of a full device (100,000 books of 200 bytes each).
inline constexpr std::size_t kMaxKoboDataFile = 64u << 20;

// The file `name` in the core's data folder (made when missing).
std::filesystem::path kobo_data_file(std::string_view name);

// The whole file, or nothing when it is missing, unreadable or larger than kMaxKoboDataFile.
std::optional<std::string> read_kobo_data_file(const std::filesystem::path& path);

// Replaces the file whole (a reader sees the old or the new content); failures are ignored.
void write_kobo_data_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace shelvix
