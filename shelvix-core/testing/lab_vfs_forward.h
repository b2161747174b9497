// Test support for the lab writer's SQLite VFSes: a VFS over another, each of its methods the
// other's until the caller sets its own.
#pragma once

#include <sqlite3.h>

namespace shelvix::testing {

// Makes `vfs` the VFS `under` (its pAppData), as far as SQLite asks of a VFS of version 2 at
// most: its name and file methods are the caller's to set.
void forward_vfs_to(sqlite3_vfs& vfs, sqlite3_vfs* under);

}  // namespace shelvix::testing
