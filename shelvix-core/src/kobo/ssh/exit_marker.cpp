/*
 * Finds where one call's output ends in a shell's byte stream and reads the exit status printed
 * there. feed holds back an unfinished UTF-8 character, decodes the rest, and has append_text
 * unify the line ends before parse_exit_marker searches; finish releases what was held back and
 * searches once more. After a result or after finish, further input is ignored. The saved search
 * positions index text_, which is only ever appended to, so they stay valid from one piece to the
 * next.
 */
#include "kobo/ssh/exit_marker.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>

#include "base/utf8.h"
#include "base/white_space.h"

namespace shelvix {
namespace {

std::atomic<std::uint64_t> marker_counter{0};

// Bytes at the end that begin a multi-byte UTF-8 character not yet complete.
std::size_t incomplete_tail(std::string_view bytes) {
  std::size_t start = bytes.size();
  // Three steps back are enough, since an unfinished character has at most three of its four
  // bytes. For "a", E2, 82 the loop passes 82 and stops at E2, which needs 3 bytes and has 2, so 2
  // is returned.
  for (int back = 0; back < 3 && start > 0; ++back) {
    const auto c = static_cast<unsigned char>(bytes[start - 1]);
    --start;
    if ((c & 0xC0) != 0x80) {
      const std::size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
      return c >= 0xC2 && c <= 0xF4 && bytes.size() - start < need ? bytes.size() - start : 0;
    }
  }
  return 0;
}

std::optional<std::int32_t> read_status(std::string_view digits) {
  std::int32_t value = 0;
  const auto* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // The whole run must be one number in range: "1-2" and "-" are refused, not cut short.
  if (digits.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::string next_exit_marker() {
  const auto n = marker_counter.fetch_add(1);
  return "KOBO_EXIT_" + std::to_string(static_cast<std::uint32_t>(::getpid())) + "_" + std::to_string(n);
}

std::string exit_marker_line(std::string_view marker) { return "echo " + std::string(marker) + ":$?\n"; }

std::string_view leading_number_chars(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '-')) ++n;
  return text.substr(0, n);
}

ExitMarkerScanner::ExitMarkerScanner(std::string marker) : needle_(std::move(marker) + ":") {}

void ExitMarkerScanner::feed(std::string_view bytes) {
  if (result_ || ended_) return;
  undecoded_.append(bytes);
  const std::size_t keep = incomplete_tail(undecoded_);
  const std::string decoded = utf8_lossy(std::string_view(undecoded_).substr(0, undecoded_.size() - keep));
  undecoded_.erase(0, undecoded_.size() - keep);
  append_text(decoded);
  parse_exit_marker();
}

void ExitMarkerScanner::finish() {
  if (result_ || ended_) return;
  append_text(utf8_lossy(undecoded_));
  undecoded_.clear();
  if (carriage_return_) text_ += '\n';
  carriage_return_ = false;
  // Set before the last search, because the parser otherwise keeps waiting for more digits or a
  // line end.
  ended_ = true;
  parse_exit_marker();
}

void ExitMarkerScanner::append_text(std::string_view decoded) {
  received_.append(decoded);
  for (char c : decoded) {
    // A "\r" is held until the next character shows whether it begins a "\r\n", so "a\r" and then
    // "\nb" give "a\nb", with one line end.
    if (carriage_return_) {
      carriage_return_ = false;
      text_ += '\n';
      if (c == '\n') continue;
    }
    if (c == '\r') {
      carriage_return_ = true;
    } else {
      text_ += c;
    }
  }
}

void ExitMarkerScanner::parse_exit_marker() {
  while (!result_) {
    const std::size_t at = text_.find(needle_, scan_from_);
    if (at == std::string::npos) {
      // A marker may still begin in the last few characters.
      const std::size_t tail = needle_.size() - 1;
      // With a 12-character needle and 20 characters of text, the next search starts at 9.
      scan_from_ = std::max(scan_from_, text_.size() > tail ? text_.size() - tail : 0);
      return;
    }
    scan_from_ = at;
    const std::size_t digits_at = at + needle_.size();
    const std::string_view digits = leading_number_chars(std::string_view(text_).substr(digits_at));
    const std::size_t digits_end = digits_at + digits.size();
    if (digits_end == text_.size() && !ended_) return;  // more digits may follow
    const auto status = read_status(digits);
    if (!status) {
      // No status follows here, as when the shell echoes the command itself with "$?" after the
      // colon. The search moves on by one character, and the line-end position of the dropped
      // candidate is cleared.
      ++scan_from_;
      line_end_from_ = 0;
      continue;
    }
    // The status counts once its line has ended: "127" split over two reads is not 1.
    const std::size_t from = std::max(line_end_from_, digits_end);
    if (text_.find('\n', from) == std::string::npos && !ended_) {
      line_end_from_ = text_.size();
      return;
    }
    // The marker need not begin a line, so output without a final newline is still split off
    // correctly.
    result_ = CommandOutput{std::string(trim_white_space(std::string_view(text_).substr(0, at))), *status};
  }
}

std::string ExitMarkerScanner::collected() const {
  // Decodes a copy of the unfinished bytes and leaves undecoded_ as it is, so a later feed can
  // still complete the character.
  std::string received = received_ + utf8_lossy(undecoded_);
  return std::string(trim_white_space(received));
}

std::string ExitMarkerScanner::timed_out_output() const { return collected() + "\n(timed out)"; }

}  // namespace shelvix
