// A lock on the Kobo around work that two programs reaching one device (two windows, two
// computers) must not do at the same time. The device holds it, not the desktop: a folder in
// the device's /tmp that each taker enters as in Lamport's bakery, with names of its own that
// only it makes, named by its shell's process id and start time (device/lock.sh says how and
// why it holds). A taker that was killed holds nothing: its names are passed and removed by the
// next waiter's next look, and a restart of the device clears /tmp. Only what every BusyBox
// shell has is used, and the wait is counted by the device's clock. Borrows the shell-command
// builder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kobo/ssh/shell_command.h"

namespace shelvix {

// The lock's shell functions (device/lock.sh), for a command that uses them.
ShellCommand device_lock_functions();

// Takes the lock at `path` (a folder), waiting up to `wait_secs` of the device's clock while
// another holds it: status 0 when it is this shell's (its ticket in lock_n, its identity in
// lock_me); 1 when the wait ended first (nothing printed, nothing left); 2 when no lock can be
// made there, with a line for device_lock_trouble. For one shell of the link's; the shell
// keeps it until device_lock_give or its end.
ShellCommand device_lock_take(std::string_view path, std::uint64_t wait_secs);

// Lets go of the lock at `path` that this shell took; status 0 in any case.
ShellCommand device_lock_give(std::string_view path);

// The sentence for a take whose output says no lock could be made (a /tmp that cannot hold it,
// something else at its name, no /proc), for the lock of `what` ("copy", "install"), without a
// final full stop; nothing for any other output.
std::optional<std::string> device_lock_trouble(std::string_view output, std::string_view what);

}  // namespace shelvix
