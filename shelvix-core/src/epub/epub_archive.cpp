// Entries of an EPUB read through libarchive, behind the limits of epub_cover.h.
#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "epub/epub_cover.h"

namespace shelvix {
namespace {

constexpr std::size_t kReadBlock = 64 << 10;
// libarchive looks for the end record in the last 16 KiB of the file; so do we.
constexpr std::size_t kEndSearch = 16 << 10;
constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kCentralRecord = 46;

std::uint64_t le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Sequential reads of a file through one buffer.
class FileWindow {
 public:
  FileWindow(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  // The `n` bytes at `pos`, or null when the file does not hold them.
  const unsigned char* at(std::uint64_t pos, std::size_t n) {
    if (pos > size_ || n > size_ - pos) return nullptr;
    if (pos < start_ || pos + n > start_ + buf_.size()) {
      buf_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, kReadBlock), size_ - pos)));
      const ssize_t got = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(pos));
      if (got < static_cast<ssize_t>(n)) {
        buf_.clear();
        return nullptr;
      }
      buf_.resize(static_cast<std::size_t>(got));
      start_ = pos;
    }
    return reinterpret_cast<const unsigned char*>(buf_.data()) + (pos - start_);
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t start_ = 0;
  std::string buf_;
};

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// libarchive turns UTF-8 entry names into the thread's locale and drops those it cannot
// convert; under a UTF-8 locale they come through as they are, whatever the process locale.
class Utf8NamesOnThisThread {
 public:
  Utf8NamesOnThisThread() {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8) previous_ = uselocale(utf8);
  }
  ~Utf8NamesOnThisThread() {
    if (previous_) uselocale(previous_);
  }
  Utf8NamesOnThisThread(const Utf8NamesOnThisThread&) = delete;
  Utf8NamesOnThisThread& operator=(const Utf8NamesOnThisThread&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace

std::optional<std::uint64_t> zip_entry_count(int fd, std::uint64_t stop_after) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kEndRecord)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  FileWindow file(fd, size);
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSearch));
  const std::uint64_t tail_pos = size - tail_len;
  const unsigned char* tail = file.at(tail_pos, tail_len);
  if (!tail) return std::nullopt;
  // The last end record wins, as in libarchive (a stored ZIP inside may hold another).
  std::optional<std::size_t> found;
  for (std::size_t i = tail_len - kEndRecord + 1; i-- > 0;) {
    if (std::memcmp(tail + i, "PK\5\6", 4) == 0) {
      found = i;
      break;
    }
  }
  if (!found) return std::nullopt;
  const std::size_t end = *found;
  const unsigned char* rec = tail + end;
  const std::uint64_t end_pos = tail_pos + end;
  std::uint64_t declared = le(rec + 10, 2);
  std::uint64_t start;
  if (end >= 20 && std::memcmp(rec - 20, "PK\6\7", 4) == 0) {
    const unsigned char* zip64 = file.at(le(rec - 20 + 8, 8), 56);
    if (!zip64 || std::memcmp(zip64, "PK\6\6", 4) != 0) return std::nullopt;
    declared = le(zip64 + 32, 8);
    start = le(zip64 + 48, 8);
  } else {
    const std::uint64_t cd_size = le(rec + 12, 4);
    if (cd_size > end_pos) return std::nullopt;
    start = end_pos - cd_size;  // libarchive's reckoning, which tolerates a prefix before the archive
  }
  if (declared > stop_after) return declared;
  // The declared count may lie: walk the records themselves.
  std::uint64_t count = 0;
  for (std::uint64_t pos = start; count <= stop_after; ++count) {
    const unsigned char* p = file.at(pos, kCentralRecord);
    if (!p || std::memcmp(p, "PK\1\2", 4) != 0) break;
    pos += kCentralRecord + le(p + 28, 2) + le(p + 30, 2) + le(p + 32, 2);
  }
  return count;
}

std::optional<std::string> epub_entry_bytes(int fd, std::string_view name) {
  // libarchive keeps a record per entry once it reads the central directory: count them first.
  auto count = zip_entry_count(fd, kMaxArchiveEntries);
  if (!count || *count > kMaxArchiveEntries) return std::nullopt;
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  Utf8NamesOnThisThread names;
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a || archive_read_support_format_zip_seekable(a.get()) != ARCHIVE_OK ||
      archive_read_open_fd(a.get(), fd, kReadBlock) != ARCHIVE_OK) {
    return std::nullopt;
  }
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::nullopt;  // the end, or a broken archive
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* entry_name = utf8 ? utf8 : archive_entry_pathname(entry);
    if (entry_name && name == entry_name) break;
  }
  if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > kMaxEntryBytes) {
    return std::nullopt;
  }
  std::string bytes;
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
    bytes.reserve(static_cast<std::size_t>(archive_entry_size(entry)));
  }
  // The declared size may lie (a zip bomb): the limit holds for what actually comes out.
  char buf[kReadBlock];
  for (;;) {
    const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;  // a bad CRC, a broken stream, an unsupported method
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxEntryBytes) return std::nullopt;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace shelvix
