// The cover image named by an EPUB's package document, found with fixed patterns (RE2, not an
// XML parser) and read with libarchive's seekable ZIP reader. Borrows the caller's open file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace shelvix {

// What one archive may cost before it counts as having no cover.
inline constexpr std::uint64_t kMaxEntryBytes = 64ull << 20;  // inflated size of one entry
inline constexpr std::uint64_t kMaxArchiveEntries = 100'000;

// Manifest items, id to href as captured (untrimmed); the first href seen for an id stays.
class Manifest {
 public:
  void insert(std::string id, std::string href);
  const std::string* href(const std::string& id) const;
  bool empty() const { return items_.empty(); }
  // In the order the items were found.
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

// All of these read the regular file open at `fd` from its start; every failure is nothing.
std::optional<std::string> extract_epub_cover(int fd);
// The whole entry named exactly `name`, decompressed and its CRC checked.
std::optional<std::string> epub_entry_bytes(int fd, std::string_view name);
std::optional<std::string> container_opf_path(int fd);
// The number of entries in the central directory, or some number above `stop_after` as soon as
// there are more; nothing when there is no ZIP end record. Allocates nothing per entry.
std::optional<std::uint64_t> zip_entry_count(int fd, std::uint64_t stop_after);

std::string opf_folder(std::string_view opf_path);
Manifest manifest_hrefs(std::string_view opf);
std::optional<std::string> find_cover_href(std::string_view opf, const Manifest& manifest);
// Group 1 of the first match, without Unicode white space at either end.
std::optional<std::string> first_capture_trimmed(const re2::RE2& pattern, std::string_view text);

}  // namespace shelvix
