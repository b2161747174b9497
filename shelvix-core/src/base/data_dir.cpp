/*
 * Builds the core's folders from the environment on each call, creating them on the way, so a
 * changed variable or a deleted folder is met by the next call.
 */
#include "base/data_dir.h"

#include <cstdlib>
#include <optional>
#include <system_error>

namespace fs = std::filesystem;

namespace shelvix {
namespace {

// The XDG data home: $XDG_DATA_HOME when absolute, else $HOME/.local/share.
std::optional<fs::path> user_data_home() {
  // An empty or relative value is passed over, and HOME is tried next.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home) / ".local" / "share";
  return std::nullopt;
}

}  // namespace

fs::path ensure_dir(fs::path dir) {
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  return dir;
}

fs::path core_data_dir() {
  auto home = user_data_home();
  return ensure_dir(home ? *home / "marvek" / "Shelvix" / "data" : fs::path("."));
}

fs::path covers_dir() { return ensure_dir(core_data_dir() / "covers"); }

}  // namespace shelvix
