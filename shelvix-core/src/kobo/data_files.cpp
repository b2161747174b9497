/*
 * Ties the base file helpers to the core's data folder: a failed or oversized read becomes an
 * empty optional, and a write reports nothing back to its caller.
 */
#include "kobo/data_files.h"

#include "base/data_dir.h"
#include "base/file_read.h"
#include "base/file_write.h"

namespace shelvix {

std::filesystem::path kobo_data_file(std::string_view name) { return core_data_dir() / name; }

std::optional<std::string> read_kobo_data_file(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path, kMaxKoboDataFile, FileOwner::Core);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void write_kobo_data_file(const std::filesystem::path& path, std::string_view bytes) {
  write_file_atomically(path, bytes);
}

}  // namespace shelvix
