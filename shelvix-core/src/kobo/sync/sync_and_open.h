// Copying a book that the Kobo lacks and opening it there: the book read fresh from the
// library; on the device, under the destination's lock (copy_guard.h), what stands at the
// destination looked at first (the book itself, checked by its digests, is opened where it
// stands), then the free space, then the bytes copied (push_epub.h); the device book list
// extended and the book started in KOReader, all over one connection. Every failure becomes a
// failed outcome; nothing is retried (a later copy resumes).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "db/library_config.h"
#include "kobo/open_outcome.h"
#include "kobo/ssh/shell_command.h"
#include "kobo/ssh/ssh_types.h"
#include "kobo/sync/copy_guard.h"

namespace shelvix {

inline constexpr std::uint64_t kSyncStepTimeoutSecs = 10;
// Room the device must have beyond the book itself.
inline constexpr std::uint64_t kSyncHeadroomBytes = 1 << 20;

asio::awaitable<KoboOpenOutcome> kobo_sync_and_open(std::string ip, SshAuth auth, LibraryLocation library,
                                                    std::int64_t book_id, CopyTimeouts timeouts = {});

// The pieces, for the tests.
// The POSIX form of df, then "partial:<size>" for a partial file of `dest` (empty without one);
// the status is df's.
ShellCommand free_space_command(std::string_view dest);
// BusyBox's own form, for a df that refuses -P.
inline constexpr ShellCode kFreeSpaceFallbackCommand = "df -k /mnt/onboard 2>&1";
// Free KiB of /mnt/onboard from df's output: on the line whose mount point is /mnt/onboard, the
// third word from its end (BusyBox's own form puts a long file system name on a line of its
// own, so the line may lack its first word); else the fourth word of the last line. 0 when
// that word is not a number. "partial:" lines are not df's.
std::uint64_t onboard_free_kib(std::string_view df_output);
// The partial file's size from the free-space reply; 0 without one.
std::uint64_t partial_bytes_reported(std::string_view output);
// Makes the destination's folder (its complaint collected) and prints what stands at the
// destination: "present:<size>" for a regular file, "other" for anything else, else "absent".
ShellCommand folder_check_command(std::string_view dest);
// What the folder check found at the destination.
struct DestinationFound {
  enum class Kind { Absent, File, Other } kind = Kind::Absent;
  std::uint64_t size = 0;  // File only
  bool operator==(const DestinationFound&) const = default;
};
DestinationFound destination_reported(std::string_view output);

}  // namespace shelvix
