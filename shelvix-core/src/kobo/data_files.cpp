#include "kobo/data_files.h"

#include "db/data_dir.h"

namespace shelvix {

std::filesystem::path kobo_data_file(std::string_view name) { return core_data_dir() / name; }

std::optional<std::string> read_kobo_data_file(const std::filesystem::path& path) {
  // One byte over the limit tells a file that is too large from one that just fits.
  auto bytes = read_whole_file(path, nullptr, kMaxKoboDataFile + 1);
  if (!bytes || bytes->size() > kMaxKoboDataFile) return std::nullopt;
  return bytes;
}

void write_kobo_data_file(const std::filesystem::path& path, std::string_view bytes) {
  write_file_atomically(path, bytes);
}

}  // namespace shelvix
