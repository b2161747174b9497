// The package-document patterns and the cover search over them.
#include <re2/re2.h>

#include "base/utf8.h"
#include "base/white_space.h"
#include "epub/epub_cover.h"

namespace shelvix {
namespace {

// Leftmost-first and case-sensitive, as RE2 is by default; [^>] also crosses line breaks.
// Built once and never destroyed: runtime threads may still be matching while the process exits.
const RE2& container_pattern() {
  static const RE2* p = new RE2(R"re(full-path="([^"]+)")re");
  return *p;
}
const RE2& meta_cover_pattern() {
  static const RE2* p = new RE2(R"re(<meta[^>]*name="cover"[^>]*content="([^"]+)")re");
  return *p;
}
const RE2& cover_image_pattern() {
  static const RE2* p = new RE2(R"re(<item[^>]*id="([^"]+)"[^>]*properties="cover-image")re");
  return *p;
}
// A pattern fixes the order of its attributes, so this one and href_first_pattern() share the
// work: here group 1 is the id and group 2 the href, there the reverse.
const RE2& id_first_pattern() {
  static const RE2* p = new RE2(R"re(<item[^>]*id="([^"]+)"[^>]*href="([^"]+)")re");
  return *p;
}
const RE2& href_first_pattern() {
  static const RE2* p = new RE2(R"re(<item[^>]*href="([^"]+)"[^>]*id="([^"]+)")re");
  return *p;
}

bool contains_cover(std::string_view s) { return ascii_lower(s).find("cover") != std::string::npos; }

std::optional<std::string> href_of(const Manifest& m, const std::string& id) {
  if (const std::string* h = m.href(id)) return *h;
  return std::nullopt;
}

}  // namespace

// The index keeps positions rather than pointers, because items_ may move its strings as it grows.
// The id is copied into index_ before it is moved into items_; the other order would index a
// moved-from string.
void Manifest::insert(std::string id, std::string href) {
  if (index_.count(id)) return;
  index_.emplace(id, items_.size());
  items_.emplace_back(std::move(id), std::move(href));
}

// The pointer reaches into items_, so a later insert() may leave it dangling.
const std::string* Manifest::href(const std::string& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &items_[it->second].second;
}

std::optional<std::string> first_capture_trimmed(const RE2& pattern, std::string_view text) {
  re2::StringPiece group;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern, &group)) return std::nullopt;
  return std::string(trim_white_space(std::string_view(group.data(), group.size())));
}

// "OEBPS/content.opf" gives "OEBPS"; "content.opf" and "/content.opf" both give an empty folder.
std::string opf_folder(std::string_view opf_path) {
  const auto slash = opf_path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::string(opf_path.substr(0, slash));
}

Manifest manifest_hrefs(std::string_view opf) {
  Manifest m;
  std::string first, second;
  re2::StringPiece rest(opf.data(), opf.size());
  while (RE2::FindAndConsume(&rest, id_first_pattern(), &first, &second)) m.insert(first, second);
  // The first pass has consumed its view up to the last match, so the second starts again from the
  // whole text. Ids already taken keep their href, and the captures change places.
  rest = re2::StringPiece(opf.data(), opf.size());
  while (RE2::FindAndConsume(&rest, href_first_pattern(), &first, &second)) m.insert(second, first);
  return m;
}

std::optional<std::string> find_cover_href(std::string_view opf, const Manifest& manifest) {
  // The first pattern that matches decides: an id the manifest does not hold ends the search with
  // nothing, and the guess by name below runs only when neither pattern matches.
  if (auto id = first_capture_trimmed(meta_cover_pattern(), opf)) return href_of(manifest, *id);
  if (auto id = first_capture_trimmed(cover_image_pattern(), opf)) return href_of(manifest, *id);
  for (const auto& [id, href] : manifest.items()) {
    if (contains_cover(id) || contains_cover(href)) return href;
  }
  return std::nullopt;
}

std::optional<std::string> container_opf_path(int fd) {
  auto container = epub_entry_bytes(fd, "META-INF/container.xml");
  if (!container) return std::nullopt;
  std::string path;
  // RE2 reads its input as UTF-8, hence the lossy conversion first; the path is copied out, so it
  // outlives that temporary text.
  if (!RE2::PartialMatch(utf8_lossy(*container), container_pattern(), &path)) return std::nullopt;
  return path;
}

std::optional<std::string> extract_epub_cover(int fd) {
  auto opf_path = container_opf_path(fd);
  if (!opf_path) return std::nullopt;
  auto opf = epub_entry_bytes(fd, *opf_path);
  if (!opf) return std::nullopt;
  const std::string text = utf8_lossy(*opf);
  auto href = find_cover_href(text, manifest_hrefs(text));
  if (!href) return std::nullopt;
  // The href is used as written: no percent-decoding, no "#" or "../" handling.
  const std::string folder = opf_folder(*opf_path);
  return epub_entry_bytes(fd, folder.empty() ? *href : folder + "/" + *href);
}

}  // namespace shelvix
