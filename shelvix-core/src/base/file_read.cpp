#include "base/file_read.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace fs = std::filesystem;

namespace shelvix {
namespace {

ReadFailure failed(int err) { return {ReadFailure::Kind::Failed, err, 0}; }
ReadFailure too_large(std::uint64_t size) { return {ReadFailure::Kind::TooLarge, 0, size}; }

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

}  // namespace

void reserve_whole_file(std::string& out, std::uint64_t size) {
  out.reserve(static_cast<std::size_t>(size));
  // Only whole huge pages inside the buffer, not yet touched, so no neighbour is affected.
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + out.capacity()) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::string ReadFailure::text() const {
  switch (kind) {
    case Kind::NotRegular: return "not a regular file";
    case Kind::TooLarge: return "unusable size " + std::to_string(size);
    case Kind::Stopped: return "changed while read";
    case Kind::Failed: break;
  }
  return std::strerror(err);
}

Result<UniqueFd, ReadFailure> open_regular_file(const fs::path& path, FileOwner owner) {
  // Non-blocking: opening a FIFO with no writer, or a device, must return at once.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (owner == FileOwner::Core) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return fail(failed(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(failed(errno));
  // A folder keeps the system's own text, as a failed read of it would give.
  if (S_ISDIR(st.st_mode)) return fail(failed(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(ReadFailure{ReadFailure::Kind::NotRegular, 0, 0});
  return fd;
}

Result<std::string, ReadFailure> read_open_file(int fd, std::uint64_t cap, const std::function<bool()>& between_pieces) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(failed(errno));
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (size > cap) return fail(too_large(size));
  std::string out;
  reserve_whole_file(out, size);
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(failed(errno));
    }
    if (n == 0) return out;
    // The file grew while we read: the size it has now is more than the cap.
    if (out.size() + static_cast<std::uint64_t>(n) > cap) return fail(too_large(out.size() + static_cast<std::uint64_t>(n)));
    out.append(buf, static_cast<std::size_t>(n));
    if (between_pieces && !between_pieces()) return fail(ReadFailure{ReadFailure::Kind::Stopped, 0, 0});
  }
}

Result<std::string, ReadFailure> read_regular_file(const fs::path& path, std::uint64_t cap, FileOwner owner) {
  auto fd = open_regular_file(path, owner);
  if (!fd) return fail(std::move(fd.error()));
  return read_open_file(fd->get(), cap);
}

}  // namespace shelvix
