/*
 * Fills a temporary file beside the target, flushes it if asked, takes its stamp from the open
 * descriptor, closes it and only then renames it over the target. The stamp returned can be
 * compared with a later file_stamp of the same path to notice a replacement. Failures come back as
 * values, with errno left by write_all.
 */
#include "base/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/clock.h"
#include "base/data_dir.h"
#include "base/unique_fd.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string temp_name_part(std::optional<std::uint64_t> n) {
  std::string out = std::to_string(::getpid()) + "-";
  if (n) out += std::to_string(*n) + "-";
  return out + std::to_string(system_subsec_nanos());
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

std::optional<FileStamp> write_file_atomically(const fs::path& target, std::string_view bytes, Flush flush) {
  if (bytes.empty()) return std::nullopt;
  ensure_dir(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  fs::path temp = target;
  // Target "a/list.json" with pid 41 and 900 nanoseconds gives "a/list.tmp-41-900"; staying in the
  // same folder lets a plain rename do the replacement.
  temp.replace_extension("tmp-" + temp_name_part());
  // Exclusive: two writers of one target in the same nanosecond must not share a temporary file.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return std::nullopt;
  // fsync before the rename: after a crash the target is the old file or the whole new one.
  const bool written = write_all(fd.get(), bytes) && (flush == Flush::No || ::fsync(fd.get()) == 0);
  struct stat st {};
  const bool stamped = written && ::fstat(fd.get(), &st) == 0;
  // close stands first so it runs even after a failed write, and its own error counts because some
  // filesystems report a lost write only there.
  if (::close(fd.release()) != 0 || !stamped) {
    ::unlink(temp.c_str());
    return std::nullopt;
  }
  std::error_code failed;
  fs::rename(temp, target, failed);
  if (failed) return std::nullopt;
  // A rename keeps the inode, so the stamp taken before it fits the target.
  return stamp_of(st);
}

}  // namespace shelvix
