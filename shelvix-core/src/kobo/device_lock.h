// A lock on the Kobo around work that two programs reaching one device (two windows, two
// computers) must not do at the same time. The device holds it, not the desktop: it is a link in
// the device's /tmp whose target names the shell that holds it (its process id and start time),
// made in one step by "ln -s", which fails while the link is there. A holder that was killed
// leaves the link behind; the next one to wait finds its holder gone and takes the link away,
// and a restart of the device clears /tmp. Only what every BusyBox shell has is used: the link
// is read by readlink, else by "ls -l"; the wait is counted by the device's clock. Borrows the
// shell-command builder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kobo/ssh/shell_command.h"

namespace shelvix {

// Takes the lock at `path`, waiting up to `wait_secs` while another shell holds it: status 0
// when it is this shell's; 1 when the wait ended first (nothing printed); 2 when no lock can be
// made there, with a line for device_lock_trouble. For one shell of the link's; the shell
// keeps it until device_lock_give or its end.
ShellCommand device_lock_take(std::string_view path, std::uint64_t wait_secs);

// Lets go of the lock at `path` when this shell holds it; status 0 in any case.
ShellCommand device_lock_give(std::string_view path);

// Puts this shell's name as a holder into the shell variable lock_self: for whatever gives the
// lock back once the shell has ended, when the name can no longer be read.
ShellCommand device_lock_self();

// Gives back the lock at `path` of the holder named in lock_self, from a process of its own
// (not the holder's shell) once the holder has ended; it waits while another process is at that
// lock's removal, and never removes a lock made since.
ShellCommand device_lock_give_back(std::string_view path);

// Runs `body` in a shell beside the holder named `holder` (a command's own channel) while the
// lock at `path` is that holder's, keeping anyone from clearing the lock until `body` has
// ended, even when the holder ends meanwhile; prints "lock:lost" instead when the holder no
// longer holds it.
ShellCommand device_lock_holding(std::string_view path, std::string_view holder, const ShellCommand& body);
// Inside such a body: true (status 0) once the holder has ended.
ShellCommand device_lock_holder_gone(std::string_view holder);

// The sentence for a take whose output says no lock could be made (a /tmp that cannot hold it,
// something else at its name), for the lock of `what` ("copy", "install"), without a final full
// stop; nothing for any other output.
std::optional<std::string> device_lock_trouble(std::string_view output, std::string_view what);

}  // namespace shelvix
