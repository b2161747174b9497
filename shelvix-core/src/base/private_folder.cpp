// The protocol between makers and sweepers of private folders.
//
// A maker: mkdtemp (mode 0700), opens the folder (O_NOFOLLOW, O_CLOEXEC), takes flock(LOCK_EX)
// on that descriptor without waiting, and then looks that its name still names the very folder
// it locked. Only then does it put anything in it; it removes the folder, still holding the lock,
// before it lets go. A sweeper: reads the names once; for each of the kind it opens the folder
// without following a link, passes it over unless it is a folder of this user's with nobody
// else's access, takes its lock without waiting (or passes it over), looks that the name still
// names the folder it locked and that the folder holds only files of the kind's names, and only
// then removes those files and the folder, and lets go.
//
// Guarantee: a folder whose maker runs is never touched. Only a holder of a folder's lock
// removes anything of it: the maker, which holds it from before its first use of the folder until
// after it has removed the folder, or a sweeper. flock has one holder, so a sweeper's removal lies
// wholly before the maker's lock (the maker then finds its name gone and makes another folder, or
// finds the folder still there, empty and unused) or wholly after the maker let go (it had
// removed the folder itself). A maker that finds the lock taken leaves that folder to the sweeper
// that holds it and makes another. The folder a sweeper opened may have been removed and its name
// made again before the sweeper had its lock: the name is looked at again once it has it, and while
// it holds the lock no one else removes, so the name it removes is the folder it locked.
//
// And a folder whose maker has ended is removed by the next sweep: the kernel let go of the lock
// when the maker ended, at whatever step, and a sweeper killed midway held it only while it ran.
// What a sweep passes over stays for good: folders not of this user's or not 0700, links, other
// names, and folders holding anything the kind never makes (not ours). A maker's child holds the
// lock too until it ends or execs (the descriptor is not inherited across exec).
//
// On a filesystem without flock the maker goes on unlocked; a sweeper there cannot take a lock
// either, so it leaves every folder, and an ended maker's folder stays.
#include "base/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace shelvix {
namespace {

std::mutex hook_lock;
std::function<void(FolderStep)> step_hook;

void step(FolderStep s) {
  std::function<void(FolderStep)> hook;
  {
    std::lock_guard lock(hook_lock);
    hook = step_hook;
  }
  if (hook) hook(s);
}

// Enough for any sweep that makers and sweepers of other processes could keep getting in the
// way of: each attempt loses only to a sweeper between its mkdtemp and its lock.
constexpr int kMakeAttempts = 16;
constexpr std::size_t kRandomPart = 6;  // mkdtemp's XXXXXX

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` is prefix-PID-XXXXXX, as make() names a folder of the kind.
bool named_as_kind(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() + 1 || !name.starts_with(prefix) || name[prefix.size()] != '-') return false;
  name.remove_prefix(prefix.size() + 1);
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || name.size() - dash - 1 != kRandomPart) return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto alnum = [&](char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return std::all_of(name.begin(), name.begin() + dash, digit) && std::all_of(name.begin() + dash + 1, name.end(), alnum);
}

// The names in the folder open as `fd` that `keep` keeps ("." and ".." never), or nothing when it
// cannot be read.
template <class Keep>
std::optional<std::vector<std::string>> names_in(int fd, Keep keep) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (!dir) {
    if (dup >= 0) ::close(dup);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && keep(*entry)) names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}
constexpr auto kEveryName = [](const dirent&) { return true; };

// Empties the folder open as `fd`, named `name` in `parent_fd`, and removes it.
void remove_folder(int parent_fd, const std::string& name, int fd, const std::vector<std::string>& files) {
  step(FolderStep::Clear);
  for (const std::string& file : files) ::unlinkat(fd, file.c_str(), 0);
  step(FolderStep::Remove);
  ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

// Whether flock's failure says the filesystem has no such locks, rather than that one is held.
bool no_locks_here(int err) { return err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP || err == EBADF; }

}  // namespace

void set_private_folder_hook_for_tests(std::function<void(FolderStep)> hook) {
  std::lock_guard lock(hook_lock);
  step_hook = std::move(hook);
}

Result<PrivateFolder, int> PrivateFolder::make(const fs::path& parent, const PrivateFolderKind& kind) {
  const std::string pattern = (parent / (std::string(kind.prefix) + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    step(FolderStep::Make);
    std::string path = pattern;
    if (!::mkdtemp(path.data())) return fail(errno);
    step(FolderStep::Open);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) continue;  // swept before it was open
      return fail(errno);             // left unlocked: the next sweep removes it
    }
    step(FolderStep::Lock);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;  // a sweeper's now, which removes it
      if (!no_locks_here(errno)) return fail(errno);
    }
    step(FolderStep::Check);
    struct stat locked {}, named {};
    if (::fstat(fd.get(), &locked) != 0) return fail(errno);
    if (::lstat(path.c_str(), &named) != 0 || !same_file(locked, named)) continue;  // swept before it was locked
    return PrivateFolder(std::move(path), std::move(fd));
  }
  return fail(EAGAIN);
}

PrivateFolder::~PrivateFolder() {
  if (!fd_) return;
  UniqueFd parent(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto files = names_in(fd_.get(), kEveryName);
  if (parent) remove_folder(parent.get(), path_.filename().string(), fd_.get(), files.value_or(std::vector<std::string>()));
  step(FolderStep::Release);
  fd_.reset();
}

void sweep_private_folders(const fs::path& parent, const PrivateFolderKind& kind) {
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return;
  step(FolderStep::List);
  // Only a folder's name costs more than the listing: a file's or a link's is passed over by its
  // type, where the filesystem tells it.
  const auto candidates = names_in(parent_fd.get(), [&](const dirent& entry) {
    return (entry.d_type == DT_DIR || entry.d_type == DT_UNKNOWN) && named_as_kind(entry.d_name, kind.prefix);
  });
  if (!candidates) return;
  const uid_t me = ::geteuid();
  for (const std::string& name : *candidates) {
    step(FolderStep::SweepOpen);
    UniqueFd fd(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat locked {};
    if (!fd || ::fstat(fd.get(), &locked) != 0) continue;
    if (!S_ISDIR(locked.st_mode) || locked.st_uid != me || (locked.st_mode & 07777) != 0700) continue;
    step(FolderStep::SweepLock);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    step(FolderStep::SweepCheck);
    struct stat named {};
    if (::fstatat(parent_fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(locked, named)) continue;
    auto files = names_in(fd.get(), kEveryName);
    if (!files) continue;
    const bool ours = std::all_of(files->begin(), files->end(), [&](const std::string& file) {
      struct stat st {};
      return std::find(kind.files.begin(), kind.files.end(), file) != kind.files.end() &&
             ::fstatat(fd.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    });
    if (!ours) continue;
    remove_folder(parent_fd.get(), name, fd.get(), *files);
    step(FolderStep::Release);
  }
}

}  // namespace shelvix
