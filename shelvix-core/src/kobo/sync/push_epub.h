// Copies one EPUB to a path on the Kobo, resumably, over one connection. The bytes grow in
// "<dest>.part", confirmed 1 MiB chunk by chunk by the partial file's size on the device, and
// they never reach a shell that reads commands: they go raw to a command on a channel of its
// own. Where the device's dd can write exactly N bytes of its input at a place in a file, one
// dd takes all of them, written in place, while the device reports the file's size a few
// times a second; elsewhere each chunk is a command of its own, staged beside the partial file
// (a Kobo's /tmp is small) under this copy's own name and appended only when whole. Either
// writer is ended on the device once no byte has come for the copy's quiet time. Only a
// partial file of exactly the book's size is moved into place, and the moved file must have
// the book's digests on the device (SHA-256, or MD5 without sha256sum, of its parts) or it is
// removed. A later copy resumes from a partial file whose start, up to a chunk boundary, is
// this very book's (its digest on the device against ours); any other partial file is
// removed. The copy runs under the destination's lock (copy_guard.h). Sets the progress
// counters of sync_progress.h as chunks are confirmed.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "kobo/ssh/shell_command.h"
#include "kobo/ssh/ssh_session.h"
#include "kobo/sync/copy_guard.h"

namespace shelvix {

inline constexpr std::uint64_t kChunkBytes = 1 << 20;
inline constexpr std::uint64_t kProbeTimeoutSecs = 10;

using PushResult = Result<std::monostate, std::string>;

// Success once the file is at `dest`, checked, and the counters read total of total; else the
// failure text, a sentence for the user. `link`'s shell holds `guard`'s lock, taken by `guard`.
// `bytes` and `guard` must outlive the awaited copy.
asio::awaitable<PushResult> kobo_push_epub(KoboLink& link, std::string dest, std::string_view bytes,
                                          const CopyGuard& guard);
// The same on a connection of its own, which takes the destination's lock; the lock goes back
// as the connection ends.
asio::awaitable<PushResult> kobo_push_epub(std::string ip, SshAuth auth, std::string dest, std::string_view bytes,
                                          CopyTimeouts timeouts = {});

// What the user is told of a step of a copy that failed once the device had been reached: that
// it went quiet, the link broke or the copy's shell ended, that the device's storage refuses
// the book's name, or the device's own words (a missing command named).
std::string copy_step_failed(const CommandOutput& out);
// The same for the step that first reaches the device: a link that could not, said as an open
// says it.
std::string first_copy_step_failed(const CommandOutput& out);

// The pieces, for the tests and the copy's other steps.
std::string partial_path(std::string_view dest);
// A device command that prints the size of `file` from its directory entry: BusyBox's
// "wc -c <" reads the whole file.
ShellCommand device_file_size(const ShellCommand& file);
// An optional "+" and one or more digits that fit 64 bits, nothing else.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
// The first line (trimmed) that is such a number; 0 when none is.
std::uint64_t probe_offset(std::string_view output);
// The first trimmed line "chunk:<n>" whose n (trimmed) is such a number.
std::optional<std::uint64_t> chunk_size_reported(std::string_view output);
// Prints a line "part:I <digest>" for each part of the first `length` bytes of `file` (to its
// end, where `to_end`: bytes past `length` then fail the check; else `length` is a whole number
// of MiB), the parts hashed side by side with SHA-256, or MD5 where the device lacks sha256sum.
ShellCommand part_digests_command(const ShellCommand& file, std::uint64_t length, bool to_end);
// Whether those lines are the parts of `bytes`: false when one is not, nothing when a part has
// no digest (the device has neither command).
std::optional<bool> part_digests_match(std::string_view output, std::string_view bytes);
// What the device said about a failure, for the failure's text: "the Kobo has no X command"
// for a command its shell could not find, else its lines joined, without the copy's own
// report lines and dd's counts of records; empty when it said nothing else.
std::string device_complaint(std::string_view output);

}  // namespace shelvix
