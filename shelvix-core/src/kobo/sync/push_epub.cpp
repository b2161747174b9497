#include "kobo/sync/push_epub.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <vector>

#include "base/sha256.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "kobo/ssh/shell_command.h"
#include "kobo/sync/sync_progress.h"

namespace shelvix {
namespace {

// What `take` answers for the first line (trimmed) for which it answers anything.
template <class T, class Take>
std::optional<T> first_line_of(std::string_view text, Take take) {
  for (std::string_view line : trimmed_lines(text)) {
    if (auto found = take(line)) return found;
  }
  return std::nullopt;
}

std::string num(std::uint64_t n) { return std::to_string(n); }

bool lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A file's bytes are checked on the device in parts read and hashed side by side: a device with
// several cores reads a book back in a fraction of the time one pass takes, one with a single
// core in the same time. Each part is a whole number of MiB from a MiB boundary, the last one
// read to the end of the file, or a whole number too where the check covers a resumed start
// (which ends on a chunk boundary).
constexpr std::uint64_t kDigestParts = 4;
constexpr std::uint64_t kMiB = 1 << 20;
static_assert(kChunkBytes % kMiB == 0);

struct DigestPart {
  std::uint64_t at = 0;
  std::uint64_t length = 0;
};

// Whether `word` is the SHA-256 or MD5 of `bytes` as sha256sum or md5sum print it; nothing when
// it is neither form.
std::optional<bool> digest_word_matches(std::string_view word, std::string_view bytes) {
  if ((word.size() != 64 && word.size() != 32) || !lower_hex(word)) return std::nullopt;
  return word == (word.size() == 64 ? sha256_hex(bytes) : md5_hex(bytes));
}

std::vector<DigestPart> digest_layout(std::uint64_t length) {
  const std::uint64_t mib = (length + kMiB - 1) / kMiB;
  const std::uint64_t part = std::max<std::uint64_t>(1, (mib + kDigestParts - 1) / kDigestParts) * kMiB;
  std::vector<DigestPart> parts;
  for (std::uint64_t at = 0; at < length || parts.empty(); at += part) parts.push_back({at, std::min(part, length - at)});
  return parts;
}

constexpr std::string_view kUnusable = "unusable";
// What the writer check prints when the device's dd can take exactly the bytes it is asked for.
constexpr std::string_view kExactWriter = "writer:cdef";

// Writes exactly `length` bytes of standard input into `file` at byte `at`, after cutting the
// file there, and reads not a byte more: BusyBox's head -c reads ahead, and a plain dd may stop
// short of a block.
ShellCommand exact_write(std::uint64_t length, const ShellCommand& file, std::uint64_t at) {
  return shell_command("dd bs=65536 count={} iflag=fullblock,count_bytes of={} seek={} oflag=seek_bytes", length, file,
                       at);
}

// Prints "unusable" for a link, folder or anything but a regular file in the partial file's
// place (a link would have the chunks written into its target), else its size or 0; then
// whether the device has that exact writer (older BusyBox builds lack its flags).
ShellCommand probe_command(const ShellCommand& p) {
  return shell_command(
      "if [ -L {} ] || { [ -e {} ] && [ ! -f {} ]; }; then echo unusable; elif [ -f {} ]; then {}; else echo 0; fi; "
      "echo \"writer:$(printf abcdef | { {} 2>/dev/null; cat; } 2>/dev/null)\"",
      p, p, p, p, device_file_size(p), exact_write(2, shell_word("/dev/null"), 0));
}

bool has_line(std::string_view output, std::string_view wanted) {
  const auto lines = trimmed_lines(output);
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// Every byte from `offset` on, in one command: one dd writes them into the partial file at their
// place as they arrive, while a reporter beside it prints the partial file's size ("chunk:N")
// when it has changed, five times a second (once a second where sleep takes whole seconds),
// and once more after dd has ended, followed by what dd said if the file is not whole. A
// writer started afresh for each chunk cost more than the bytes themselves. What dd leaves
// unread never runs: it is no shell's input. The file is cut at `offset` first, so no size the
// reporter sees is a leftover's; the reporter ends with dd (by SIGPIPE, whose end a shell does
// not announce on the output), or with the shell if the link goes.
ShellCommand stream_command(const ShellCommand& p, std::uint64_t offset, std::uint64_t total) {
  const ShellCommand size = device_file_size(p);
  const ShellCommand reporter = shell_command(
      "(s=0.2; o=; while kill -0 $$ 2>/dev/null; do n=$({}); [ \"$n\" = \"$o\" ] || echo \"chunk:$n\"; o=$n; "
      "sleep $s >/dev/null 2>&1 || s=1; done)",
      size);
  return shell_command(
      "{ dd if=/dev/null of={} seek={} oflag=seek_bytes 2>/dev/null; {} </dev/null & w=$!; r=$({} 2>&1); "
      "kill -PIPE $w; wait $w; n=$({}); echo \"chunk:$n\"; [ \"$n\" = {} ] || printf '%s\\n' \"$r\"; } 2>&1",
      p, offset, reporter, exact_write(total - offset, p, offset), size, total);
}

// One chunk on the command's standard input, which ends with it: for a device without the exact
// writer. Staged in /tmp, so that a chunk cut short never reaches the partial file, which stays
// on a chunk boundary.
ShellCommand chunk_command(const ShellCommand& p, std::string_view stage, std::uint64_t length) {
  return shell_command(
      "{ C={}; cat > \"$C\" && [ \"$({})\" = {} ] && cat \"$C\" >> {}; rm -f \"$C\"; echo \"chunk:$({})\"; } 2>&1", stage,
      device_file_size(shell_code("\"$C\"")), length, p, device_file_size(p));
}

// In a subshell, so that "exit 1" ends only the move and its status comes back at once. The
// digests are printed after a successful move, whatever their own status.
ShellCommand move_command(const ShellCommand& p, const ShellCommand& d, std::uint64_t size) {
  return shell_command(
      "(n=$({}); if [ \"$n\" -eq {} ]; then mv {} {} && echo \"moved:$n\" && { {}; true; }; "
      "else echo \"size-mismatch:$n\"; exit 1; fi) 2>&1",
      device_file_size(p), size, p, d, part_digests_command(d, size, true));
}

// Staging name for the chunks of one destination; a copy cut short leaves at most this file.
std::string chunk_stage_path(std::string_view dest) { return "/tmp/kobo-chunk-" + sha256_hex(dest).substr(0, 16); }

std::string with_complaint(std::string text, std::string_view output) {
  const std::string said = device_complaint(output);
  if (!said.empty()) text += ": " + said;
  return text;
}

// Whether the partial file's first `offset` bytes are those of `bytes`: a partial file left by
// another book, or by this book before it changed in the library, must not be finished. A
// check that cannot be made (no digest command, a time-out) proves nothing; only a broken
// link is a failure of the copy.
asio::awaitable<Result<bool, std::string>> holds_start_of(KoboLink& link, const ShellCommand& p, std::string_view bytes,
                                                           std::uint64_t offset) {
  ShellCommand command = part_digests_command(p, offset, false);
  auto hashing = link.run(std::move(command), device_read_timeout_secs(offset));
  const CommandOutput out = co_await std::move(hashing);
  if (out.code == kExitLinkFailed || out.code == kExitLoginFailed) co_return fail(out.output);
  co_return out.code == 0 && part_digests_match(out.output, bytes.substr(0, offset)).value_or(false);
}

std::string chunk_timed_out(const CommandOutput& out, std::uint64_t offset, std::uint64_t total) {
  return utf8_prefix(out.output, 200) + " (chunk timed out at " + num(offset) + "/" + num(total) +
         " bytes — retry resumes)";
}

std::string chunk_not_kept(const CommandOutput& out, std::optional<std::uint64_t> kept, std::uint64_t end,
                           std::uint64_t offset, std::uint64_t total) {
  return with_complaint("Kobo kept " + (kept ? num(*kept) : std::string("?")) + " of " + num(end) +
                            " bytes — retry resumes (" + num(offset) + "/" + num(total) + " done)",
                        out.output);
}

// The bytes from `offset` on, one command for all of them: they flow without a pause, and each
// size the device reports confirms the whole chunks it holds (the book's end counts as one),
// moves the progress and starts the time-out again.
asio::awaitable<PushResult> send_streamed(KoboLink& link, const ShellCommand& p, std::string_view bytes,
                                          std::uint64_t& offset) {
  const std::uint64_t total = bytes.size();
  std::optional<std::uint64_t> reported;  // the last size the device reported
  std::size_t read_to = 0;
  auto confirmed = [&](std::string_view output) {
    bool moved = false;
    for (auto line_end = output.find('\n', read_to); line_end != std::string_view::npos;
         line_end = output.find('\n', read_to)) {
      const auto size = chunk_size_reported(output.substr(read_to, line_end - read_to));
      read_to = line_end + 1;
      if (!size) continue;
      reported = size;
      // A size past the book's end is another writer's doing: it confirms nothing.
      const std::uint64_t whole = *size == total ? total : *size - *size % kChunkBytes;
      if (*size <= total && whole > offset) {
        offset = whole;
        set_sync_progress(offset, total);
        moved = true;
      }
    }
    return moved;
  };
  ShellCommand command = stream_command(p, offset, total);
  auto sending = link.run_with_input(std::move(command), bytes.substr(offset), kChunkTimeoutSecs, confirmed);
  const CommandOutput out = co_await std::move(sending);
  if (offset == total) co_return std::monostate{};
  if (out.code == kExitTimedOut) co_return fail(chunk_timed_out(out, offset, total));
  co_return fail(chunk_not_kept(out, reported, std::min(offset + kChunkBytes, total), offset, total));
}

// A coroutine keeps its reference parameters as references, past the caller's temporaries: the
// staging name made for this call comes by value.
asio::awaitable<PushResult> send_chunk_by_chunk(KoboLink& link, const ShellCommand& p, std::string stage,
                                                std::string_view bytes, std::uint64_t& offset) {
  const std::uint64_t total = bytes.size();
  while (offset < total) {
    const std::uint64_t end = std::min(offset + kChunkBytes, total);
    const std::string_view chunk = bytes.substr(offset, end - offset);
    ShellCommand command = chunk_command(p, stage, chunk.size());
    auto sending = link.run_with_input(std::move(command), chunk, kChunkTimeoutSecs);
    const CommandOutput out = co_await std::move(sending);
    if (out.code == kExitTimedOut) co_return fail(chunk_timed_out(out, offset, total));
    const auto kept = chunk_size_reported(out.output);
    if (out.code != 0 || kept != end) co_return fail(chunk_not_kept(out, kept, end, offset, total));
    offset = end;
    set_sync_progress(offset, total);
  }
  co_return std::monostate{};
}

}  // namespace

std::string partial_path(std::string_view dest) { return std::string(dest) + ".part"; }

ShellCommand device_file_size(const ShellCommand& file) {
  return shell_command("{ stat -c %s {} 2>/dev/null || ls -ln {} 2>/dev/null | { read -r _ _ _ _ s _; echo \"$s\"; }; }",
                       file, file);
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t probe_offset(std::string_view output) {
  return first_line_of<std::uint64_t>(output, parse_unsigned_decimal).value_or(0);
}

std::optional<std::uint64_t> chunk_size_reported(std::string_view output) {
  return first_line_of<std::uint64_t>(output, [](std::string_view line) -> std::optional<std::uint64_t> {
    constexpr std::string_view kPrefix = "chunk:";
    if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    return parse_unsigned_decimal(trim_white_space(line.substr(kPrefix.size())));
  });
}

ShellCommand part_digests_command(const ShellCommand& file, std::uint64_t length, bool to_end) {
  assert(to_end || length % kMiB == 0);
  const std::vector<DigestPart> parts = digest_layout(length);
  ShellCommand command;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::uint64_t skip = parts[i].at / kMiB;
    const ShellCommand read = to_end && i + 1 == parts.size()
                                  ? shell_command("dd if={} bs={} skip={} 2>/dev/null", file, kMiB, skip)
                                  : shell_command("dd if={} bs={} skip={} count={} 2>/dev/null", file, kMiB, skip,
                                                  parts[i].length / kMiB);
    command += shell_command("{ h=$({} | { sha256sum || md5sum; } 2>/dev/null); echo \"part:{} $h\"; } & ", read, i);
  }
  command += shell_code("wait");
  return command;
}

std::optional<bool> part_digests_match(std::string_view output, std::string_view bytes) {
  const auto lines = trimmed_lines(output);
  bool missing = false;
  const std::vector<DigestPart> parts = digest_layout(bytes.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string prefix = "part:" + num(i) + " ";
    const auto line = std::find_if(lines.begin(), lines.end(), [&](std::string_view l) { return l.starts_with(prefix); });
    const std::string_view part = bytes.substr(parts[i].at, parts[i].length);
    const std::string_view digest = line == lines.end() ? std::string_view() : line->substr(prefix.size());
    const auto same = digest_word_matches(digest.substr(0, digest.find(' ')), part);
    if (same == false) return false;
    missing = missing || !same;
  }
  if (missing) return std::nullopt;
  return true;
}

std::string device_complaint(std::string_view output) {
  constexpr std::string_view kNotFound = ": not found";
  std::string said;
  for (std::string_view line : trimmed_lines(output)) {
    if (line.starts_with("chunk:")) continue;
    // BusyBox's shell: "sh: NAME: not found".
    if (line.ends_with(kNotFound)) {
      std::string_view name = line.substr(0, line.size() - kNotFound.size());
      if (const auto colon = name.rfind(": "); colon != std::string_view::npos) name.remove_prefix(colon + 2);
      if (!name.empty()) return "the Kobo has no " + std::string(name) + " command";
    }
    if (!said.empty()) said += "; ";
    said += line;
  }
  return utf8_prefix(said, 200);
}

std::uint64_t device_read_timeout_secs(std::uint64_t bytes) { return kMoveTimeoutSecs + bytes / (4u << 20); }

asio::awaitable<PushResult> kobo_push_epub(KoboLink& link, std::string dest, std::string_view bytes) {
  const ShellCommand p = shell_word(partial_path(dest));
  const ShellCommand d = shell_word(dest);
  const std::uint64_t total = bytes.size();

  // Every call is named before it is awaited: GCC 12 destroys temporaries inside a co_await twice.
  ShellCommand probe = probe_command(p);
  auto probing = link.run(std::move(probe), kProbeTimeoutSecs);
  const CommandOutput probed = co_await std::move(probing);
  if (probed.code != 0) co_return fail(probed.output);
  const bool in_the_way = has_line(probed.output, kUnusable);
  const bool exact_writer = has_line(probed.output, kExactWriter);
  const std::uint64_t found = in_the_way ? 0 : probe_offset(probed.output);
  // Written in place, a partial file resumes from its last chunk boundary; appended to, only
  // from one that it ends on.
  std::uint64_t offset = exact_writer ? found - found % kChunkBytes : found;

  bool keep = !in_the_way && found <= total && offset % kChunkBytes == 0;
  if (keep && offset > 0) {
    auto proving = holds_start_of(link, p, bytes, offset);
    auto proven = co_await std::move(proving);
    if (!proven) co_return fail(std::move(proven.error()));
    keep = *proven;
  }
  if (!keep) {
    ShellCommand remove = shell_command("rm -rf {}", p);
    auto removing = link.run(std::move(remove), kProbeTimeoutSecs);
    (void)co_await std::move(removing);
    offset = 0;
  }
  set_sync_progress(offset, total);

  if (offset < total) {
    auto sending = exact_writer ? send_streamed(link, p, bytes, offset)
                                : send_chunk_by_chunk(link, p, chunk_stage_path(dest), bytes, offset);
    auto sent = co_await std::move(sending);
    if (!sent) co_return fail(std::move(sent.error()));
  }

  ShellCommand move = move_command(p, d, total);
  auto moving = link.run(std::move(move), device_read_timeout_secs(total));
  const CommandOutput moved = co_await std::move(moving);
  if (moved.code != 0 || moved.output.find("moved:") == std::string::npos) {
    co_return fail(utf8_prefix(moved.output, 250) + " — retry resumes");
  }
  // Another writer (a second copy, a second program) may have added to the file meanwhile.
  const auto same = part_digests_match(moved.output, bytes);
  if (!same || !*same) {
    ShellCommand remove = shell_command("rm -f {}", d);
    auto removing = link.run(std::move(remove), kProbeTimeoutSecs);
    (void)co_await std::move(removing);
    co_return fail(same ? "the copy on the Kobo differs from the library's EPUB, so it was removed — try again"
                        : "the Kobo has no sha256sum or md5sum command to check the copy, so it was removed");
  }
  set_sync_progress(total, total);
  co_return std::monostate{};
}

asio::awaitable<PushResult> kobo_push_epub(std::string ip, SshAuth auth, std::string dest, std::string_view bytes) {
  KoboLink link(std::move(ip), std::move(auth));
  auto pushing = kobo_push_epub(link, std::move(dest), bytes);
  co_return co_await std::move(pushing);
}

}  // namespace shelvix
