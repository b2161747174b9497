// Reading whole files into memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace shelvix {

// The whole content of a file, or nothing; `error` gets the system's text on failure. At most
// `limit` bytes are read, so a device or an endless pipe cannot fill the memory.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::string* error = nullptr,
                                           std::size_t limit = SIZE_MAX);

}  // namespace shelvix
