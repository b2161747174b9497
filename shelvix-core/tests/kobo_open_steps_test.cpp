// The answers of the open's wake check and predicted-path check.
#include <gtest/gtest.h>

#include <string>

#include "kobo/koreader_launch.h"
#include "kobo/open/open_book.h"

namespace shelvix {
namespace {

// One row: what the wake command returned, as text and exit status, and the failure the check must
// build from it. nullopt means the Kobo counts as awake.
struct WakeCase {
  const char* name;
  CommandOutput out;
  std::optional<KoboFailed> failure;
};

// The rows below spell this address out in their expected sentences, so a change here has to be
// made there too.
const std::string kIp = "10.0.0.9";

class WakeCheck : public ::testing::TestWithParam<WakeCase> {};

TEST_P(WakeCheck, Answer) { EXPECT_EQ(wake_check_failure(GetParam().out, kIp), GetParam().failure); }

// Only status 0 with "ok" in the output passes, in capitals or not; {"ok", 1} still fails. A
// failure keeps its status, except that 0 becomes 7: {"hello", 0} must not end with the code of a
// success. The output follows the sentence on a new line, unless it is blank or ends in "(timed
// out)"; then the sentence closes with "then try again" instead. A refused login and text that
// already holds a lower-case "sleeping" come back unwrapped.
const WakeCase kWakes[] = {
    {"ok", {"ok", 0}, std::nullopt},
    {"capitals", {"OK", 0}, std::nullopt},
    {"ok_inside_other_text", {"motd\nok", 0}, std::nullopt},
    {"no_ok", {"hello", 0},
     KoboFailed{"Kobo is sleeping or unreachable at 10.0.0.9 — press power button to wake.\nhello", 7}},
    {"login_refused", {"SSH auth failed for 10.0.0.9 (password rejected)", 255},
     KoboFailed{"SSH auth failed for 10.0.0.9 (password rejected)", 255}},
    {"connect_timed_out", {"ssh connect timed out", -1},
     KoboFailed{"Kobo is sleeping or unreachable at 10.0.0.9 — press power button to wake.\nssh connect timed out", -1}},
    {"blank_output", {" \n\t", 124},
     KoboFailed{"Kobo is sleeping or unreachable at 10.0.0.9 — press power button to wake, then try again.", 124}},
    {"timed_out", {"\n(timed out)", 124},
     KoboFailed{"Kobo is sleeping or unreachable at 10.0.0.9 — press power button to wake, then try again.", 124}},
    {"timed_out_after_output", {"motd\n(timed out)", 124},
     KoboFailed{"Kobo is sleeping or unreachable at 10.0.0.9 — press power button to wake, then try again.", 124}},
    {"empty_success", {"", 0},
     KoboFailed{"Kobo is sleeping or unreachable at 10.0.0.9 — press power button to wake, then try again.", 7}},
    {"already_says_sleeping", {"device sleeping", 3}, KoboFailed{"device sleeping", 3}},
    {"capital_sleeping_does_not_count", {"Sleeping", 3},
     KoboFailed{"Kobo is sleeping or unreachable at 10.0.0.9 — press power button to wake.\nSleeping", 3}},
    {"ok_with_failed_status", {"ok", 1},
     KoboFailed{"Kobo is sleeping or unreachable at 10.0.0.9 — press power button to wake.\nok", 1}},
};

// gtest appends the row's name to the test's name, so names must be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, WakeCheck, ::testing::ValuesIn(kWakes),
                         [](const auto& info) { return std::string(info.param.name); });

// What a launch that did not start the book says: a sentence, never what the command printed.
struct LaunchFailureCase {
  const char* name;
  CommandOutput out;
  KoboFailed failure;
};

class LaunchFailure : public ::testing::TestWithParam<LaunchFailureCase> {};

TEST_P(LaunchFailure, SaysWhatHappenedAndWhatToDo) {
  // The book_gone row expects this same path, both in the output and in its sentence.
  EXPECT_EQ(launch_failure("/mnt/onboard/A/b.epub", GetParam().out), GetParam().failure);
}

// The status alone does not pick the sentence: 127 with kNoKoreaderText repeats that text, while
// 127 with empty output is reported as a bare status. The status itself is passed on unchanged in
// each row. Text from the link or the login is quoted; a process list or a shell message is left
// out.
const LaunchFailureCase kLaunchFailures[] = {
    {"timed_out", {"root 12 reader.lua\n(timed out)", 124},
     {"Failed to open on Kobo: the Kobo stopped answering — wake it (press the power button) and try again.", 124}},
    {"link_broke", {"ssh write failed", -1},
     {"Failed to open on Kobo: the connection to the Kobo broke (ssh write failed) — wake it and try again.", -1}},
    {"login_refused", {"SSH auth failed for 10.0.0.9 (password rejected) — check Settings → Kobo.", 255},
     {"Failed to open on Kobo: SSH auth failed for 10.0.0.9 (password rejected) — check Settings → Kobo.", 255}},
    {"book_gone", {"not found: /mnt/onboard/A/b.epub", 1},
     {"Failed to open on Kobo: /mnt/onboard/A/b.epub is no longer on the Kobo — try again.", 1}},
    {"no_koreader", {std::string(kNoKoreaderText), 127}, {"Failed to open on Kobo: " + std::string(kNoKoreaderText), 127}},
    {"shell_trouble", {"", 127}, {"Failed to open on Kobo: starting KOReader ended with status 127 — try again.", 127}},
    {"other_status", {"sh: bad number", 2},
     {"Failed to open on Kobo: starting KOReader ended with status 2 — try again.", 2}},
};

INSTANTIATE_TEST_SUITE_P(Table, LaunchFailure, ::testing::ValuesIn(kLaunchFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The mark may stand at the start of a later line, so a greeting printed before the answer does no
// harm. Leading blanks or words before it make the line count as something else.
TEST(PredictedPathCheck, OnlyALineThatBeginsWithExistsCounts) {
  EXPECT_TRUE(reports_book_exists("exists:/mnt/onboard/a.epub"));
  EXPECT_TRUE(reports_book_exists("motd\r\nexists:/mnt/onboard/a.epub\n"));
  EXPECT_FALSE(reports_book_exists("missing"));
  EXPECT_FALSE(reports_book_exists("  exists:/mnt/onboard/a.epub"));
  EXPECT_FALSE(reports_book_exists("it exists:/x"));
  EXPECT_FALSE(reports_book_exists(""));
}

}  // namespace
}  // namespace shelvix
