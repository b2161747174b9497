// Folders of a process's own in a folder others share (the temporary folder): made with nobody
// else's access, locked by their maker for their whole life, and removed by the next sweep once
// that maker has ended, however it ended. Touches nothing but folders made the same way.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace shelvix {

// The folders of one use: named `prefix`-PID-XXXXXX, holding only files of these names.
struct PrivateFolderKind {
  std::string_view prefix;
  std::span<const std::string_view> files;
};

class PrivateFolder {
 public:
  // A new folder in `parent`, locked for as long as the object lives; or the system's error.
  static Result<PrivateFolder, int> make(const std::filesystem::path& parent, const PrivateFolderKind& kind);
  // Removes the folder with what is in it, then lets the lock go.
  ~PrivateFolder();
  PrivateFolder(PrivateFolder&&) noexcept = default;
  PrivateFolder& operator=(PrivateFolder&&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  PrivateFolder(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;  // the folder's own, holding its lock
};

// Removes every folder of `kind` in `parent` whose maker has ended (a folder made without a lock
// counts as ended). Reads `parent`'s names once; only names of the kind cost more.
void sweep_private_folders(const std::filesystem::path& parent, const PrivateFolderKind& kind);

// The steps of the protocol, each announced to a test's hook before it is taken.
enum class FolderStep {
  Make,        // maker: mkdtemp
  Open,        // maker: opens the folder it made
  Lock,        // maker: locks it
  Check,       // maker: looks that its name still names the folder it locked
  List,        // sweeper: reads the names in the parent
  SweepOpen,   // sweeper: opens a folder of the kind
  SweepLock,   // sweeper: tries its lock
  SweepCheck,  // sweeper: looks that the name still names the folder it locked, and what it holds
  Clear,       // maker or sweeper: removes the files in the folder
  Remove,      // maker or sweeper: removes the folder
  Release,     // maker or sweeper: lets the lock go
};
void set_private_folder_hook_for_tests(std::function<void(FolderStep)> hook);

}  // namespace shelvix
