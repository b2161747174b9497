#include "kobo/sync/push_epub.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <vector>

#include "base/sha256.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "kobo/device_lock.h"
#include "kobo/open_outcome.h"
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
// What a writer's watcher prints when it ended the writer, no byte having come for the quiet time.
constexpr std::string_view kQuiet = "quiet";

constexpr std::string_view kStoppedAnswering =
    "the Kobo stopped answering during the copy — try again: the copy resumes.";
constexpr std::string_view kConnectionBroke =
    "the connection to the Kobo broke during the copy — try again: the copy resumes.";
// What the device's storage says of a name longer than it takes (ENAMETOOLONG), which stands at
// the end of a complaint that names the file: trying again cannot help, a shorter name can.
constexpr std::string_view kNameTooLongError = ": File name too long";
constexpr std::string_view kNameTooLong =
    "the Kobo's storage refuses the book's file name as too long — shorten the book's title or author in the "
    "library, then copy it again.";
// What the check of a partial file prints when the device ended it at its deadline.
constexpr std::string_view kCheckSlow = "check:slow";
// The check of a partial file: 5 s, and three times what the device took to read and hash a MiB
// of it, for each MiB; the desktop waits 5 s more for the answer.
constexpr std::uint64_t kCheckBaseSecs = 5;
constexpr std::uint64_t kCheckMarginSecs = 5;

// Prints "unusable" for a link, folder or anything but a regular file in the partial file's
// place (a link would have the chunks written into its target), else its size or 0; then
// whether the device has the exact writer (older BusyBox builds lack its flags); then, for a
// partial file that may be resumed, how long the device takes to read and hash a MiB of it.
// Chunks a cut copy left staged go: no other copy of this book runs (it holds the lock). In the
// shell that took the lock, which has the copy's functions (device/copy.sh, device/check.sh).
ShellCommand probe_command(const ShellCommand& p) {
  return shell_command(
      "rm -f {}.*.chunk; if [ -L {} ] || { [ -e {} ] && [ ! -f {} ]; }; then echo unusable; elif [ -f {} ]; then {}; "
      "else echo 0; fi; echo \"writer:$(printf abcdef | { copy_exact 2 /dev/null 0 2>/dev/null; cat; } 2>/dev/null)\"; "
      "copy_sample {}",
      p, p, p, p, p, device_file_size(p), p);
}

bool has_line(std::string_view output, std::string_view wanted) {
  const auto lines = trimmed_lines(output);
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// Every byte from `offset` on, in one command (copy_stream): the device reports the partial
// file's size as the bytes land ("chunk:N").
ShellCommand stream_command(const ShellCommand& p, std::uint64_t offset, std::uint64_t total, const CopyGuard& guard) {
  return guard.writer(shell_command("copy_stream {} {} {}", p, offset, total - offset));
}

// One chunk on the command's standard input, staged under this copy's own name (copy_chunk):
// for a device without the exact writer.
ShellCommand chunk_command(const ShellCommand& p, const ShellCommand& stage, std::uint64_t length,
                           const CopyGuard& guard) {
  return guard.writer(shell_command("copy_chunk {} {} {}", stage, p, length));
}

// In a subshell, so that "exit 1" ends only the move and its status comes back at once. The
// digests are printed after a successful move, whatever their own status.
ShellCommand move_command(const ShellCommand& p, const ShellCommand& d, std::uint64_t size) {
  return shell_command(
      "(n=$({}); if [ \"$n\" = {} ]; then mv {} {} && echo \"moved:$n\" && { {}; true; }; "
      "else echo \"size-mismatch:$n\"; exit 1; fi) 2>&1",
      device_file_size(p), size, p, d, part_digests_command(d, size, true));
}

// The hundredths of a second the device took to read and hash a MiB of the partial file
// ("sample:H" of the probe); nothing when it took too long, or said nothing.
std::optional<std::uint64_t> sampled_read(std::string_view probe_output) {
  return first_line_of<std::uint64_t>(probe_output, [](std::string_view line) -> std::optional<std::uint64_t> {
    constexpr std::string_view kPrefix = "sample:";
    if (!line.starts_with(kPrefix)) return std::nullopt;
    return parse_unsigned_decimal(line.substr(kPrefix.size()));
  });
}

// Whether a step that the copy goes on after, whatever the device said, kept the shell that
// holds the lock.
bool shell_kept(const CommandOutput& out) {
  return out.code != kExitTimedOut && out.code != kExitLinkFailed && out.code != kExitShellEnded &&
         out.code != kExitLoginFailed;
}

// Whether the partial file's first `offset` bytes are those of `bytes`: a partial file left by
// another book, or by this book before it changed in the library, must not be finished. A
// check that cannot be made (no digest command) proves nothing. The check has a deadline of
// the device's own, from how fast it read the sample: past it the device ends the check, and
// the copy, whose shell still holds the lock, starts over from nothing. Only a check whose
// shell has gone fails the copy.
asio::awaitable<Result<bool, std::string>> holds_start_of(KoboLink& link, const ShellCommand& p, std::string_view bytes,
                                                           std::uint64_t offset, std::uint64_t hundredths_per_mib,
                                                           const CopyGuard& guard) {
  const std::uint64_t mib = (offset + kMiB - 1) / kMiB;
  const std::uint64_t secs = kCheckBaseSecs + (3 * mib * std::max<std::uint64_t>(hundredths_per_mib, 1) + 99) / 100;
  auto hashing = guard.step(
      link, shell_command("{ {}; } & copy_job=$!; copy_within {}", part_digests_command(p, offset, false), secs),
      secs + kCheckMarginSecs);
  const CommandOutput out = co_await std::move(hashing);
  if (!shell_kept(out)) co_return fail(copy_step_failed(out));
  if (has_line(out.output, kCheckSlow)) co_return false;
  co_return out.code == 0 && part_digests_match(out.output, bytes.substr(0, offset)).value_or(false);
}

// Whether the device refused a name of the copy as too long: its whole output is looked at, as
// the complaint told the user is cut short.
bool name_refused(const CommandOutput& out) {
  for (std::string_view line : trimmed_lines(out.output)) {
    if (line.ends_with(kNameTooLongError)) return true;
  }
  return false;
}

// Why the device did not keep the bytes it was sent.
std::string bytes_not_kept(const CommandOutput& out) {
  // A writer whose name could not be made in the lock said why.
  if (auto trouble = device_lock_trouble(out.output, "copy")) return *trouble + ".";
  if (CopyGuard::lost(out.output)) return std::string(kCopyShellEnded);
  if (out.code == kExitTimedOut || has_line(out.output, kQuiet)) return std::string(kStoppedAnswering);
  if (out.code < 0 || out.code == kExitLoginFailed) return copy_step_failed(out);
  if (name_refused(out)) return std::string(kNameTooLong);
  const std::string said = device_complaint(out.output);
  if (said.find("No space left on device") != std::string::npos) {
    return "the Kobo ran out of space during the copy — free space on it, then try again: the copy resumes.";
  }
  if (said.starts_with("the Kobo has no ")) return said + ", which the copy needs.";
  if (!said.empty()) return "the Kobo could not write the book (" + said + ") — try again: the copy resumes.";
  return "the Kobo did not keep what was sent — try again: the copy resumes.";
}

// Why the partial file did not become the book.
std::string not_moved(const CommandOutput& out) {
  if (out.code == kExitTimedOut && out.output.find("moved:") != std::string::npos) {
    return "the Kobo took too long to check the copied book — try again.";
  }
  if (out.code == kExitTimedOut || out.code < 0 || out.code == kExitLoginFailed) return copy_step_failed(out);
  for (std::string_view line : trimmed_lines(out.output)) {
    if (line.starts_with("size-mismatch:")) {
      return "the copy on the Kobo did not come out at the book's size — try again: the copy resumes.";
    }
  }
  if (name_refused(out)) return std::string(kNameTooLong);
  const std::string said = device_complaint(out.output);
  return "the Kobo could not put the copied book in place" + (said.empty() ? std::string() : " (" + said + ")") +
         " — try again: the copy resumes.";
}

// The bytes from `offset` on, one command for all of them: they flow without a pause, and each
// size the device reports confirms the whole chunks it holds (the book's end counts as one),
// moves the progress and starts the time-out again.
asio::awaitable<PushResult> send_streamed(KoboLink& link, const ShellCommand& p, std::string_view bytes,
                                          std::uint64_t& offset, const CopyGuard& guard) {
  const std::uint64_t total = bytes.size();
  std::size_t read_to = 0;
  auto confirmed = [&](std::string_view output) {
    bool moved = false;
    for (auto line_end = output.find('\n', read_to); line_end != std::string_view::npos;
         line_end = output.find('\n', read_to)) {
      const auto size = chunk_size_reported(output.substr(read_to, line_end - read_to));
      read_to = line_end + 1;
      if (!size) continue;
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
  ShellCommand command = stream_command(p, offset, total, guard);
  auto sending = link.run_with_input(std::move(command), bytes.substr(offset), guard.timeouts().quiet_secs, confirmed);
  const CommandOutput out = co_await std::move(sending);
  if (offset == total && !CopyGuard::lost(out.output)) co_return std::monostate{};
  co_return fail(bytes_not_kept(out));
}

// A coroutine keeps its reference parameters as references, past the caller's temporaries: the
// staging name made for this call comes by value.
asio::awaitable<PushResult> send_chunk_by_chunk(KoboLink& link, const ShellCommand& p, ShellCommand stage,
                                                std::string_view bytes, std::uint64_t& offset, const CopyGuard& guard) {
  const std::uint64_t total = bytes.size();
  while (offset < total) {
    const std::uint64_t end = std::min(offset + kChunkBytes, total);
    const std::string_view chunk = bytes.substr(offset, end - offset);
    ShellCommand command = chunk_command(p, stage, chunk.size(), guard);
    auto sending = link.run_with_input(std::move(command), chunk, guard.timeouts().quiet_secs);
    const CommandOutput out = co_await std::move(sending);
    if (out.code != 0 || chunk_size_reported(out.output) != end) co_return fail(bytes_not_kept(out));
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
  // The copy's own report lines, and dd's counts of what it read and wrote.
  const auto report = [](std::string_view line) {
    for (std::string_view tag : {"chunk:", "part:", "moved:", "size-mismatch:", "lock:", "writer:"}) {
      if (line.starts_with(tag)) return true;
    }
    return line == kQuiet || line.ends_with(" records in") || line.ends_with(" records out") ||
           (line.find(" bytes (") != std::string_view::npos && line.find(") copied") != std::string_view::npos);
  };
  std::string said;
  for (std::string_view line : trimmed_lines(output)) {
    if (line.empty() || report(line)) continue;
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

std::string copy_step_failed(const CommandOutput& out) {
  if (out.code == kExitTimedOut) return std::string(kStoppedAnswering);
  if (out.code == kExitLinkFailed) return std::string(kConnectionBroke);
  if (out.code == kExitShellEnded) return std::string(kCopyShellEnded);
  if (out.code == kExitLoginFailed) return out.output;
  if (name_refused(out)) return std::string(kNameTooLong);
  std::string said = device_complaint(out.output);
  if (!said.empty()) return said;
  return "a command of the copy failed on the Kobo (status " + std::to_string(out.code) + ") — try again.";
}

std::string first_copy_step_failed(const CommandOutput& out) {
  if (auto trouble = link_trouble_text(out)) return std::move(*trouble);
  return copy_step_failed(out);
}

namespace {

// The copy, in the shell that holds the destination's lock, from what the probe found.
asio::awaitable<PushResult> push_holding(KoboLink& link, std::string dest, std::string_view bytes,
                                         const CopyGuard& guard, CommandOutput probed) {
  const ShellCommand p = shell_word(partial_path(dest));
  const ShellCommand d = shell_word(dest);
  const std::uint64_t total = bytes.size();
  const CopyTimeouts& timeouts = guard.timeouts();

  if (probed.code != 0) co_return fail(copy_step_failed(probed));
  const bool in_the_way = has_line(probed.output, kUnusable);
  const bool exact_writer = has_line(probed.output, kExactWriter);
  const std::uint64_t found = in_the_way ? 0 : probe_offset(probed.output);
  // Written in place, a partial file resumes from its last chunk boundary; appended to, only
  // from one that it ends on.
  std::uint64_t offset = exact_writer ? found - found % kChunkBytes : found;

  bool keep = !in_the_way && found <= total && offset % kChunkBytes == 0;
  if (keep && offset > 0) {
    // A device that could not read a MiB of it back in time would not check the rest either.
    const auto sampled = sampled_read(probed.output);
    keep = false;
    if (sampled) {
      auto proving = holds_start_of(link, p, bytes, offset, *sampled, guard);
      auto proven = co_await std::move(proving);
      if (!proven) co_return fail(std::move(proven.error()));
      keep = *proven;
    }
  }
  if (!keep) {
    auto removing = guard.step(link, shell_command("rm -rf {}", p), kProbeTimeoutSecs);
    const CommandOutput removed = co_await std::move(removing);
    if (!shell_kept(removed)) co_return fail(copy_step_failed(removed));
    offset = 0;
  }
  set_sync_progress(offset, total);

  if (offset < total) {
    auto sending = exact_writer
                       ? send_streamed(link, p, bytes, offset, guard)
                       : send_chunk_by_chunk(link, p, shell_word(partial_path(dest) + "." + guard.run_id() + ".chunk"),
                                             bytes, offset, guard);
    auto sent = co_await std::move(sending);
    if (!sent) co_return fail(std::move(sent.error()));
  }

  auto moving = guard.step(link, move_command(p, d, total), timeouts.read_timeout_secs(total));
  const CommandOutput moved = co_await std::move(moving);
  if (moved.code != 0 || moved.output.find("moved:") == std::string::npos) co_return fail(not_moved(moved));
  // Another writer (a second copy, a second program) may have added to the file meanwhile.
  const auto same = part_digests_match(moved.output, bytes);
  if (!same || !*same) {
    auto removing = guard.step(link, shell_command("rm -f {}", d), kProbeTimeoutSecs);
    (void)co_await std::move(removing);
    co_return fail(same ? "the copy on the Kobo differs from the library's EPUB, so it was removed — try again"
                        : "the Kobo has no sha256sum or md5sum command to check the copy, so it was removed");
  }
  set_sync_progress(total, total);
  co_return std::monostate{};
}

}  // namespace

asio::awaitable<PushResult> kobo_push_epub(KoboLink& link, std::string dest, std::string_view bytes,
                                          const CopyGuard& guard) {
  // Every call is named before it is awaited: GCC 12 destroys temporaries inside a co_await twice.
  auto probing = guard.step(link, probe_command(shell_word(partial_path(dest))), kProbeTimeoutSecs);
  CommandOutput probed = co_await std::move(probing);
  auto pushing = push_holding(link, std::move(dest), bytes, guard, std::move(probed));
  co_return co_await std::move(pushing);
}

asio::awaitable<PushResult> kobo_push_epub(std::string ip, SshAuth auth, std::string dest, std::string_view bytes,
                                          CopyTimeouts timeouts) {
  KoboLink link(std::move(ip), std::move(auth));
  CopyGuard guard(dest, timeouts);
  // The probe is the step that takes the lock. It goes with the shell, as the shell ends with
  // the connection: the next copier passes the names of an ended shell, and its keeper removes
  // them.
  auto probing = link.run(guard.take(probe_command(shell_word(partial_path(dest)))), guard.take_timeout_secs());
  CommandOutput probed = co_await std::move(probing);
  const LockTaken taken = guard.taken(probed.output);
  if (taken.kind == LockTaken::Kind::Busy) co_return fail(std::string(kCopyInProgress));
  if (taken.kind == LockTaken::Kind::Unusable) co_return fail(taken.sentence);
  if (taken.kind == LockTaken::Kind::NotAnswered) co_return fail(first_copy_step_failed(probed));
  auto pushing = push_holding(link, std::move(dest), bytes, guard, std::move(probed));
  co_return co_await std::move(pushing);
}

}  // namespace shelvix
