// Copying a book that the Kobo lacks and opening it there: the book read fresh from the
// library, the device's free space and the destination folder checked, the bytes copied
// (push_epub.h), the device book list extended and the book started in KOReader. Every
// failure becomes a failed outcome; nothing is retried (a later copy resumes).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "db/library_config.h"
#include "kobo/open_outcome.h"
#include "kobo/ssh/ssh_types.h"

namespace shelvix {

inline constexpr std::uint64_t kSyncStepTimeoutSecs = 10;
// Room the device must have beyond the book itself.
inline constexpr std::uint64_t kSyncHeadroomBytes = 1 << 20;

asio::awaitable<KoboOpenOutcome> kobo_sync_and_open(SshAuth auth, LibraryLocation library, std::string ip,
                                                    std::int64_t book_id);

// The pieces, for the tests.
inline constexpr std::string_view kFreeSpaceCommand = "df -Pk /mnt/onboard";
// Free KiB of /mnt/onboard from the POSIX form of df: the fourth word of the line whose mount
// point is /mnt/onboard (else of the last line); 0 when that word is not a number.
std::uint64_t onboard_free_kib(std::string_view df_output);
// Makes the destination's folder and prints "present" or "absent" for the destination.
std::string folder_check_command(std::string_view dest);

}  // namespace shelvix
