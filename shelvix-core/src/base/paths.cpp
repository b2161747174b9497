/*
 * Resolves a path on disk to test that it lies within a root, and splits SMB URLs purely as text.
 */
#include "base/paths.h"

namespace fs = std::filesystem;

namespace shelvix {

std::optional<fs::path> confined(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  // Links and ".." are resolved before comparing, so neither can lead outside unnoticed; a path
  // that does not exist gives nothing.
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  // Compared by components, so "/lib" does not hold "/library".
  auto r = root.begin();
  for (auto p = real.begin(); r != root.end(); ++r, ++p) {
    if (p == real.end() || *p != *r) return std::nullopt;
  }
  return real;
}

std::optional<SmbUrl> split_smb_url(std::string_view url) {
  constexpr std::string_view kScheme = "smb://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const auto host_end = url.find('/');
  if (host_end == std::string_view::npos) return std::nullopt;
  const std::string_view after = url.substr(host_end + 1);
  const auto share_end = after.find('/');
  return SmbUrl{std::string(url.substr(0, host_end)), std::string(after.substr(0, share_end)),
                share_end == std::string_view::npos ? std::string() : std::string(after.substr(share_end + 1))};
}

}  // namespace shelvix
