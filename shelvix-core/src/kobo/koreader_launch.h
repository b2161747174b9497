// The device commands that test for a book file and start it in KOReader. Every device path
// in them is one single-quoted word, so the shell takes it literally.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kobo/open_outcome.h"
#include "kobo/ssh/shell_command.h"
#include "kobo/ssh/ssh_types.h"

namespace shelvix {

inline constexpr std::string_view kKoreaderLauncher = "/mnt/onboard/.adds/koreader/koreader.sh";
inline constexpr std::string_view kKoreaderFallbackLauncher = "/mnt/onboard/koreader/koreader.sh";
inline constexpr std::uint64_t kLaunchTimeoutSecs = 10;
// The launch's status when the book file is not there ("not found: <path>" is printed).
inline constexpr std::int32_t kLaunchBookNotFound = 1;
// The launch's status when neither launcher can be run, and what it prints then.
inline constexpr std::int32_t kLaunchNoKoreader = 127;
inline constexpr std::string_view kNoKoreaderText =
    "KOReader is not installed on the Kobo: neither /mnt/onboard/.adds/koreader/koreader.sh nor "
    "/mnt/onboard/koreader/koreader.sh can be run.";

// Starts `book` with the first executable launcher, in the background under nohup, and prints
// what runs and "launched: <path>"; status 1 after "not found: <path>" when the file is not
// there, 127 with a message when neither launcher is executable.
ShellCommand koreader_launch_command(std::string_view book);

// True when a launch ended because its book file is not on the device.
bool launch_found_no_book(std::int32_t code, std::string_view output);

// What went wrong with the launch of `book`, said for the user.
std::string launch_failure_text(std::string_view book, const CommandOutput& out);
// "Failed to open on Kobo: " and that text.
KoboFailed launch_failure(std::string_view book, const CommandOutput& out);

// Prints "exists:<path>" when `path` is a regular file, else "missing".
ShellCommand book_exists_command(std::string_view path);

}  // namespace shelvix
