// The device's book files: listed on the device by one find command, and kept in the core's
// data folder as kobo_index.txt (one path a line) so that most opens need no listing. The
// file is read and rewritten whole without a lock; the last writer wins.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kobo/open_outcome.h"
#include "kobo/ssh/ssh_session.h"

namespace shelvix {

inline constexpr std::string_view kKoboIndexName = "kobo_index.txt";
inline constexpr std::uint64_t kListingTimeoutSecs = 30;

// Every .kepub.epub and .epub file under /mnt/onboard but .kobo's and "._" files, sorted.
inline constexpr ShellCode kListBooksCommand =
    R"(find /mnt/onboard -type f \( -name "*.kepub.epub" -o -name "*.epub" \) -not -path "*/.kobo/*" -not -name "._*" | sort)";

// Prints "mounted" when /mnt/onboard is a mount point in /proc/mounts, else "not mounted".
inline constexpr ShellCode kOnboardMountedCommand =
    "if grep -q '^[^ ]* /mnt/onboard ' /proc/mounts 2>/dev/null; then echo mounted; else echo 'not mounted'; fi";
inline constexpr std::uint64_t kMountCheckTimeoutSecs = 6;

// The device's book paths in listing order, or "Failed to list books on Kobo: ..." with the
// status as code. An empty list means a device without books: when nothing is listed because
// /mnt/onboard is not mounted, the answer is the failure "No books found on Kobo ...", code 1.
asio::awaitable<Result<std::vector<std::string>, KoboFailed>> kobo_list_books(std::string ip, SshAuth auth);
// The same as steps of a conversation with the device.
asio::awaitable<Result<std::vector<std::string>, KoboFailed>> kobo_list_books(KoboLink& link);

// The listing's answer read from what it printed and its status.
Result<std::vector<std::string>, KoboFailed> parse_book_listing(const CommandOutput& out);
// Whether /mnt/onboard is mounted, read from what kOnboardMountedCommand printed.
Result<bool, KoboFailed> onboard_mount_answer(const CommandOutput& out);

// The device path kept from an index line, or nothing: the paths go into commands, so a line
// that is not a plain path under /mnt/onboard/ (a NUL, a line break, a "." or ".." step) is
// dropped and a planted index cannot point anywhere else.
std::optional<std::string_view> index_line_path(std::string_view line);

// Absent when the file is missing, unreadable, not UTF-8 or holds no usable path.
std::optional<std::vector<std::string>> load_kobo_index();
// Rewrites the file: every path followed by "\n". An empty list is not written (the file keeps
// the last books a device listed). Failures are ignored.
void save_kobo_index(const std::vector<std::string>& paths);

}  // namespace shelvix
