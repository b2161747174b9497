#include "kobo/sync/push_epub.h"

#include <charconv>

#include "base/sha256.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "kobo/ssh/shell_quote.h"
#include "kobo/ssh/ssh_session.h"
#include "kobo/sync/base64_lines.h"
#include "kobo/sync/sync_progress.h"

namespace shelvix {
namespace {

constexpr std::string_view kChunkDelimiter = "KOBO_CHUNK_DONE";

// Calls `take` with each line of `text` (a "\r" before the line feed dropped), trimmed, until
// it answers a value.
template <class T, class Take>
std::optional<T> first_line_of(std::string_view text, Take take) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto found = take(trim_white_space(line))) return found;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string num(std::uint64_t n) { return std::to_string(n); }

bool usable_offset(std::uint64_t offset, std::uint64_t total) { return offset <= total && offset % kChunkBytes == 0; }

// Whether the partial file's first `offset` bytes are those of `bytes`: a partial file left by
// another book, or by this book before it changed in the library, must not be finished.
asio::awaitable<Result<bool, std::string>> holds_start_of(const std::string& ip, const SshAuth& auth,
                                                           const std::string& part, std::string_view bytes,
                                                           std::uint64_t offset) {
  std::string command = "head -c " + num(offset) + " " + shell_quoted_word(part) + " | sha256sum";
  const CommandOutput out = co_await ssh_run_command(ip, auth, std::move(command), kPrefixHashTimeoutSecs);
  if (out.code != 0) co_return fail(out.output);
  const auto device = sha256_reported(out.output);
  co_return device && *device == sha256_hex(bytes.substr(0, offset));
}

}  // namespace

std::string partial_path(std::string_view dest) { return std::string(dest) + ".part"; }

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

std::optional<std::string> sha256_reported(std::string_view output) {
  return first_line_of<std::string>(output, [](std::string_view line) -> std::optional<std::string> {
    if (line.size() < 64) return std::nullopt;
    for (char c : line.substr(0, 64)) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    if (line.size() > 64 && line[64] != ' ') return std::nullopt;
    return std::string(line.substr(0, 64));
  });
}

std::vector<std::string> chunk_command_list(std::string_view part, std::string_view chunk) {
  const std::string encoded = base64_encode(chunk);
  std::vector<std::string> list;
  list.reserve(encoded.size() / kChunkBlockBytes + 4);
  list.push_back("base64 -d >> " + shell_quoted_word(part) + " <<'" + std::string(kChunkDelimiter) + "'");
  std::string block;
  for (std::size_t at = 0; at < encoded.size(); at += kBase64LineChars) {
    block.append(encoded, at, kBase64LineChars).push_back('\n');
    if (block.size() >= kChunkBlockBytes) {
      list.push_back(std::move(block));
      block.clear();
    }
  }
  if (!block.empty()) list.push_back(std::move(block));
  list.emplace_back(kChunkDelimiter);
  list.push_back("n=$(wc -c < " + shell_quoted_word(part) + "); echo \"chunk:$n\"");
  return list;
}

std::string move_command(std::string_view part, std::string_view dest, std::uint64_t size) {
  const std::string p = shell_quoted_word(part);
  return "n=$(wc -c < " + p + "); if [ \"$n\" -eq " + num(size) + " ]; then mv " + p + " " + shell_quoted_word(dest) +
         " && echo \"moved:$n\"; else echo \"size-mismatch:$n\"; exit 1; fi";
}

asio::awaitable<PushResult> kobo_push_epub(std::string ip, SshAuth auth, std::string dest, std::string_view bytes) {
  const std::string part = partial_path(dest);
  const std::uint64_t total = bytes.size();

  std::string probe = "if [ -f " + shell_quoted_word(part) + " ]; then wc -c < " + shell_quoted_word(part) + "; else echo 0; fi";
  const CommandOutput probed = co_await ssh_run_command(ip, auth, std::move(probe), kProbeTimeoutSecs);
  if (probed.code != 0) co_return fail(probed.output);
  std::uint64_t offset = probe_offset(probed.output);

  bool keep = usable_offset(offset, total);
  if (keep && offset > 0) {
    auto same = co_await holds_start_of(ip, auth, part, bytes, offset);
    if (!same) co_return fail(std::move(same.error()));
    keep = *same;
  }
  if (!keep) {
    std::string remove = "rm -f " + shell_quoted_word(part);
    (void)co_await ssh_run_command(ip, auth, std::move(remove), kProbeTimeoutSecs);
    offset = 0;
  }
  set_sync_progress(offset, total);

  while (offset < total) {
    const std::uint64_t end = std::min(offset + kChunkBytes, total);
    std::vector<std::string> list = chunk_command_list(part, bytes.substr(offset, end - offset));
    const CommandOutput out = co_await ssh_run_commands(ip, auth, std::move(list), kChunkTimeoutSecs);
    if (out.code == kExitTimedOut) {
      co_return fail(utf8_prefix(out.output, 200) + " (chunk timed out at " + num(offset) + "/" + num(total) +
                     " bytes — retry resumes)");
    }
    const auto kept = chunk_size_reported(out.output);
    if (out.code != 0 || kept != end) {
      co_return fail("Kobo kept " + (kept ? num(*kept) : std::string("?")) + " of " + num(end) +
                     " bytes — retry resumes (" + num(offset) + "/" + num(total) + " done)");
    }
    offset = end;
    set_sync_progress(offset, total);
  }

  std::string move = move_command(part, dest, total);
  const CommandOutput moved = co_await ssh_run_command(ip, auth, std::move(move), kMoveTimeoutSecs);
  if (moved.code != 0 || moved.output.find("moved:") == std::string::npos) {
    co_return fail(utf8_prefix(moved.output, 250) + " — retry resumes");
  }
  set_sync_progress(total, total);
  co_return std::monostate{};
}

}  // namespace shelvix
