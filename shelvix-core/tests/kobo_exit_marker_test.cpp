// The end-of-commands marker: forming it, and finding it in output that arrives in pieces.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "kobo/ssh/exit_marker.h"
#include "kobo_test_print.h"

namespace shelvix {
namespace {

// Feeds command output to a scanner in pieces and checks the text and exit status it reports. The
// marker splits that output: what comes before it, trimmed, is the command's text, and the number
// after its colon is the status. A marker without a valid number stays in the text and the search
// goes on. Further tests cover the text given after a timeout and the forming of the marker and
// its echo line.
constexpr const char* M = "KOBO_EXIT_812_7";

struct ScanCase {
  const char* name;
  std::vector<std::string> pieces;  // the output as it arrives
  bool ended;                       // the channel closed after the last piece
  // Empty when no status may be reported yet, either because no marker came or because its line is
  // still open.
  std::optional<CommandOutput> expected;
};

// Adds no line end, so each case decides whether the status line is finished.
std::string m(const std::string& status) { return std::string(M) + ":" + status; }

// A status is held back until its line ends, since more digits may follow: "1" and then "27" must
// give 127, not 1. The colon belongs to the match, so marker 812_70 is not taken for 812_7.
// 2147483648 is one above the 32-bit maximum and is passed over, while -2147483648 just fits.
const ScanCase kScanCases[] = {
    {"plain", {"ok\n" + m("0") + "\n"}, false, CommandOutput{"ok", 0}},
    {"no_trailing_newline_before_marker", {"abc" + m("0") + "\n"}, false, CommandOutput{"abc", 0}},
    {"empty_output", {m("0") + "\n"}, false, CommandOutput{"", 0}},
    {"crlf_and_lone_cr_become_lf", {"a\r\nb\rc\r\n" + m("0") + "\r\n"}, false, CommandOutput{"a\nb\nc", 0}},
    {"crlf_split_between_pieces", {"a\r", "\nb\n" + m("0") + "\r", "\n"}, false, CommandOutput{"a\nb", 0}},
    {"white_space_trimmed_at_the_ends_only", {" \t a  b \n\n" + m("2") + "\n"}, false, CommandOutput{"a  b", 2}},
    {"unicode_white_space_trimmed", {"\xC2\xA0x\xE3\x80\x80\n" + m("0") + "\n"}, false, CommandOutput{"x", 0}},
    {"negative_status", {m("-1") + "\n"}, false, CommandOutput{"", -1}},
    {"status_split_over_two_pieces_is_read_whole", {"x\n" + m("1"), "27\n"}, false, CommandOutput{"x", 127}},
    {"marker_split_over_pieces", {"x\nKOBO_EX", "IT_812_7:", "0\n"}, false, CommandOutput{"x", 0}},
    {"status_waits_for_its_line_to_end", {"x\n" + m("127")}, false, std::nullopt},
    {"status_counts_when_the_channel_closes", {"x\n" + m("127")}, true, CommandOutput{"x", 127}},
    {"rest_of_marker_line_dropped", {m("0") + " trailing\nlater output\n"}, false, CommandOutput{"", 0}},
    {"line_of_status_may_end_later", {m("5") + " more", " text\n"}, false, CommandOutput{"", 5}},
    {"printed_marker_line_text_is_passed_over",
     {"echo " + m("$?") + "\n" + m("$?") + "\n" + m("3") + "\n"},
     false,
     CommandOutput{"echo " + m("$?") + "\n" + m("$?"), 3}},
    {"lone_minus_passed_over", {m("-") + "\n" + m("4") + "\n"}, false, CommandOutput{m("-"), 4}},
    {"out_of_range_passed_over", {m("2147483648") + "\n" + m("1") + "\n"}, false, CommandOutput{m("2147483648"), 1}},
    {"minus_inside_number_passed_over", {m("5-3") + "\n" + m("0") + "\n"}, false, CommandOutput{m("5-3"), 0}},
    {"int32_min_accepted", {m("-2147483648") + "\n"}, false, CommandOutput{"", INT32_MIN}},
    {"other_marker_number_ignored", {"KOBO_EXIT_812_70:9\n" + m("0") + "\n"}, false,
     CommandOutput{"KOBO_EXIT_812_70:9", 0}},
    {"no_marker", {"just output\n"}, false, std::nullopt},
    {"no_marker_after_close", {"just output"}, true, std::nullopt},
    {"utf8_character_split_between_pieces", {"caf\xC3", "\xA9\n" + m("0") + "\n"}, false, CommandOutput{"caf\xC3\xA9", 0}},
    {"invalid_utf8_replaced", {"a\xFF" "b\n" + m("0") + "\n"}, false, CommandOutput{"a\xEF\xBF\xBD" "b", 0}},
};

class ExitMarkerScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ExitMarkerScan, FindsTheStatusOnceItsLineHasEnded) {
  const ScanCase& c = GetParam();
  ExitMarkerScanner scanner(M);
  for (const auto& piece : c.pieces) scanner.feed(piece);
  // Closing the channel stands in for the missing line end, so an unfinished "127" then counts.
  if (c.ended) scanner.finish();
  EXPECT_EQ(scanner.result(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ExitMarkerScan, ::testing::ValuesIn(kScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Piece sizes from one byte to the whole output put a break inside the CRLF, the two-byte
// character, the marker and the status in turn.
TEST(ExitMarkerScan, SameResultWhateverThePieces) {
  const std::string output = "line one\r\nl\xC3\xA9ne two\n" + m("$?") + "\n" + m("42") + "\nafter\n";
  for (std::size_t size = 1; size <= output.size(); ++size) {
    ExitMarkerScanner scanner(M);
    for (std::size_t at = 0; at < output.size(); at += size) scanner.feed(output.substr(at, size));
    ASSERT_EQ(scanner.result(), (CommandOutput{"line one\nl\xC3\xA9ne two\n" + m("$?"), 42})) << "pieces of " << size;
  }
}

// Unlike result(), this text keeps its inner "\r\n"; only the ends are trimmed, after the pieces
// are joined.
TEST(ExitMarkerScan, TimedOutOutputIsWhatArrivedTrimmedWithCarriageReturnsKept) {
  ExitMarkerScanner scanner(M);
  scanner.feed("  partial\r\nout");
  scanner.feed("put\r\n ");
  EXPECT_EQ(scanner.timed_out_output(), "partial\r\noutput\n(timed out)");
  EXPECT_EQ(ExitMarkerScanner(M).timed_out_output(), "\n(timed out)");
}

// Only the step of one between two calls is checked, not the starting number, as earlier calls in
// the process may have advanced it.
TEST(ExitMarker, NumbersEachMarkerOnceAndWritesItsLine) {
  const std::string pid = std::to_string(::getpid());
  const std::string first = next_exit_marker();
  const std::string second = next_exit_marker();
  const std::string prefix = "KOBO_EXIT_" + pid + "_";
  ASSERT_EQ(first.rfind(prefix, 0), 0u);
  ASSERT_EQ(second.rfind(prefix, 0), 0u);
  EXPECT_EQ(std::stoull(second.substr(prefix.size())), std::stoull(first.substr(prefix.size())) + 1);
  EXPECT_EQ(exit_marker_line(M), "echo KOBO_EXIT_812_7:$?\n");
}

// A minus is accepted anywhere, so "12-3" comes back although it is no number; reading stops at
// the "x".
TEST(ExitMarker, LeadingNumberChars) {
  EXPECT_EQ(leading_number_chars("12-3x4"), "12-3");
  EXPECT_EQ(leading_number_chars("x1"), "");
  EXPECT_EQ(leading_number_chars(""), "");
}

}  // namespace
}  // namespace shelvix
