// Copies one EPUB to a path on the Kobo through the device's shell, resumably: the bytes grow in
// "<dest>.part" one 1 MiB chunk per SSH call (base64 in a here-document), each chunk confirmed by
// the partial file's size, and only a partial file of exactly the book's size is moved into
// place. A later copy resumes from a partial file that ends on a chunk boundary and holds the
// start of this very book (its SHA-256 on the device against ours); any other partial file is
// removed. Sets the progress counters of sync_progress.h as chunks are confirmed.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "kobo/ssh/ssh_types.h"

namespace shelvix {

inline constexpr std::uint64_t kChunkBytes = 1 << 20;
// An encoded block is closed once it holds this many bytes.
inline constexpr std::size_t kChunkBlockBytes = 65536;
inline constexpr std::uint64_t kProbeTimeoutSecs = 10;
inline constexpr std::uint64_t kPrefixHashTimeoutSecs = 60;
inline constexpr std::uint64_t kChunkTimeoutSecs = 120;
inline constexpr std::uint64_t kMoveTimeoutSecs = 30;

using PushResult = Result<std::monostate, std::string>;

// Success once the file is at `dest` and the counters read total of total; else the failure
// text. `bytes` must outlive the awaited copy.
asio::awaitable<PushResult> kobo_push_epub(std::string ip, SshAuth auth, std::string dest, std::string_view bytes);

// The pieces, for the tests.
std::string partial_path(std::string_view dest);
// An optional "+" and one or more digits that fit 64 bits, nothing else.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
// The first line (trimmed) that is such a number; 0 when none is.
std::uint64_t probe_offset(std::string_view output);
// The first trimmed line "chunk:<n>" whose n (trimmed) is such a number.
std::optional<std::uint64_t> chunk_size_reported(std::string_view output);
// The first 64 lower-case hexadecimal digits that begin a line (sha256sum's form).
std::optional<std::string> sha256_reported(std::string_view output);
// Header, the encoded blocks of `chunk`, terminator and the size line.
std::vector<std::string> chunk_command_list(std::string_view part, std::string_view chunk);
std::string move_command(std::string_view part, std::string_view dest, std::uint64_t size);

}  // namespace shelvix
