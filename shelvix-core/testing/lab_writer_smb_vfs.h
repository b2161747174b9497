// The lab writer's SQLite VFS for a library on an SMB share, as Calibre on another computer
// writes a library on a NAS: metadata.db and its journal are libsmbclient files on the share,
// SQLite's other files (temporary databases, statement journals) stay on this machine. A
// database's name is its smb:// URL, every component percent-encoded. libsmbclient is not
// thread-safe: one thread only.
#pragma once

#include <string>

namespace shelvix::testing {

inline constexpr const char* kSmbVfsName = "shelvix-lab-smb";

// Registers the VFS, logging in as `user` with `password` (through libsmbclient's callback,
// never in a URL). Empty, or why it could not.
std::string register_smb_vfs(std::string user, std::string password);

// The words of the last libsmbclient call that failed, cleared once taken.
std::string take_smb_vfs_error();

}  // namespace shelvix::testing
