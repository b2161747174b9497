// The one way the core reads a file into memory: regular files only, opened without blocking
// (a FIFO or a device never holds a thread), to a size cap the caller gives. A file the core
// keeps itself is opened without following a final link, so a link planted in the data folder
// reads as no file.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace shelvix {

// Core: a file in the core data folder (no final link followed). Outside: a file of the
// user's or of a library, where a link is the user's own choice.
enum class FileOwner { Core, Outside };

struct ReadFailure {
  // Stopped: the caller's watch of the read said to stop.
  enum class Kind { Failed, NotRegular, TooLarge, Stopped };
  Kind kind = Kind::Failed;
  int err = 0;             // the system's error for Failed
  std::uint64_t size = 0;  // the size found for TooLarge
  bool missing() const { return kind == Kind::Failed && err == ENOENT; }
  // "No such file or directory", "not a regular file", "unusable size 123".
  std::string text() const;
};

// Opens `path` for reading; a folder fails with EISDIR, anything else that is not a regular
// file as NotRegular.
Result<UniqueFd, ReadFailure> open_regular_file(const std::filesystem::path& path, FileOwner owner);
// The rest of an open file, at most `cap` bytes: a file larger than that, by its size or by
// what it gives, fails as TooLarge without the bytes read so far. `between_pieces` runs after
// each piece (64 KiB) is in; when it answers false the read fails as Stopped.
Result<std::string, ReadFailure> read_open_file(int fd, std::uint64_t cap,
                                                const std::function<bool()>& between_pieces = {});
// Both together.
Result<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path, std::uint64_t cap, FileOwner owner);

// Room in `out` for a whole file of `size` bytes, so it is filled without ever growing. A large
// one asks the kernel for huge pages: filling 100 MB page by page costs more faults than copying.
void reserve_whole_file(std::string& out, std::uint64_t size);

}  // namespace shelvix
