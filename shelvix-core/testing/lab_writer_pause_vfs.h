// The lab writer's SQLite VFS that can stop a commit in the middle of its writes to metadata.db,
// as a writer is stopped by the scheduler or by a slow disk or network: over another VFS (this
// machine's, or the SMB one), which does all the work. One thread only.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>

namespace shelvix::testing {

inline constexpr const char* kPausingVfsName = "shelvix-lab-pausing";

// Registers the VFS over the one named `under` (nullptr: this machine's). Empty, or why it could
// not.
std::string register_pausing_vfs(const char* under);

// The first write to a main database file at or past `offset` calls `paused` before it is made,
// once; until then the pause stays armed.
void pause_main_write_at(sqlite3_int64 offset, std::function<void()> paused);
// Whether the pause is still armed, which this disarms.
bool disarm_main_write_pause();

}  // namespace shelvix::testing
