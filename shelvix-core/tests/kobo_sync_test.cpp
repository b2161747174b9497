// The pieces of the book copy and of the hand-off patch that need no device: the encoding,
// the command lists, the readers of the device's replies and the progress counters.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/sha256.h"
#include "device_shell.h"
#include "kobo/ssh/shell_command.h"
#include "lab_env.h"
#include "temp_dir.h"
#include "kobo/sync/copy_guard.h"
#include "kobo/sync/handoff_patch.h"
#include "kobo/sync/push_epub.h"
#include "kobo/sync/sync_progress.h"

namespace shelvix {
namespace {

using testing::read_file;
using testing::write_file;

// The destination holds an apostrophe, spaces, a command substitution and backquotes, so it shows
// that partial_path only appends ".part" to the raw path. Quoting for the shell is a separate
// step.
TEST(DeviceCommands, PartialFileNameAndQuoting) {
  const std::string dest = "/mnt/onboard/O'Brien, Flann/It's $(id) `x`.kepub.epub";
  EXPECT_EQ(partial_path(dest), dest + ".part");
  // Each single quote becomes the four characters '\'' and no outer pair is added: two quotes in,
  // eight characters out. On its own the result leaves a quote open, so the text around it has to
  // supply the surrounding quotes.
  EXPECT_EQ(shell_single_quote("''"), "'\\'''\\''");
}

struct NumberCase {
  const char* name;
  const char* text;
  // An empty optional means the text is refused, which keeps a refused text apart from a real 0.
  std::optional<std::uint64_t> value;
};

class UnsignedDecimal : public ::testing::TestWithParam<NumberCase> {};

TEST_P(UnsignedDecimal, Reads) { EXPECT_EQ(parse_unsigned_decimal(GetParam().text), GetParam().value); }

// The whole text must be one number with at most one plus sign, so "12%" is refused rather than
// read as 12. The "max" and "too_large" cases stand on either side of the 64-bit limit: one more
// than UINT64_MAX is refused, not wrapped to 0. The names become test name suffixes, so they must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnsignedDecimal,
    ::testing::Values(NumberCase{"digits", "2097152", 2097152}, NumberCase{"plus", "+7", 7},
                      NumberCase{"zero", "0", 0}, NumberCase{"max", "18446744073709551615", UINT64_MAX},
                      NumberCase{"too_large", "18446744073709551616", std::nullopt},
                      NumberCase{"minus", "-5", std::nullopt}, NumberCase{"plus_alone", "+", std::nullopt},
                      NumberCase{"empty", "", std::nullopt}, NumberCase{"percent", "12%", std::nullopt},
                      NumberCase{"two_signs", "++1", std::nullopt}, NumberCase{"inner_space", "1 2", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The Kobo's storage takes two spellings of a name that differ in the case of A to Z for one
// file: two copies to them took two locks and wrote one book at once.
TEST(CopyLock, OneForEachFileAsTheStorageComparesNames) {
  // Folder, file name and extension all differ in case here, so the whole path has to be folded
  // before the lock name is made from it.
  EXPECT_EQ(copy_lock_path("/mnt/onboard/Austen, Anna/Emma - Anna Austen.kepub.epub"),
            copy_lock_path("/mnt/onboard/AUSTEN, anna/emma - ANNA austen.KEPUB.epub"));
  // Folding must not merge different books: one extra "2" in the name gives another lock.
  EXPECT_NE(copy_lock_path("/mnt/onboard/Austen, Anna/Emma - Anna Austen.kepub.epub"),
            copy_lock_path("/mnt/onboard/Austen, Anna/Emma 2 - Anna Austen.kepub.epub"));
  // rfind with position 0 can match only at the start, so this is a prefix test. The lock lives
  // under /tmp, not beside the book on /mnt/onboard.
  EXPECT_EQ(copy_lock_path("/mnt/onboard/a.epub").rfind("/tmp/shelvix-copy-", 0), 0u);
}

TEST(ProbeOffset, FirstLineThatIsANumber) {
  EXPECT_EQ(probe_offset("  2097152  "), 2097152u);
  // The error line is passed over because it is not a number as a whole, and the first line that
  // is one wins: 3145728, not the later 7.
  EXPECT_EQ(probe_offset("wc: can't open 'x': No such file\n3145728\n7"), 3145728u);
  // A reply without a usable number gives 0, the same result as a reported 0, so the caller cannot
  // tell the two apart.
  EXPECT_EQ(probe_offset("-5"), 0u);
  EXPECT_EQ(probe_offset("nothing here"), 0u);
  // Carriage returns and blank lines around the number are dropped, and a leading plus sign is
  // accepted as in parse_unsigned_decimal.
  EXPECT_EQ(probe_offset("\r\n+1048576\r\n"), 1048576u);
  EXPECT_EQ(probe_offset(""), 0u);
}

TEST(ChunkSizeReported, FirstUsableChunkLine) {
  EXPECT_EQ(chunk_size_reported("chunk:   1048576"), 1048576u);
  // A chunk line whose value is no number is skipped instead of ending the search, so "chunk:x" is
  // passed over and 12 is taken before 13.
  EXPECT_EQ(chunk_size_reported("base64: invalid input\nchunk:x\nchunk:12\nchunk:13"), 12u);
  EXPECT_EQ(chunk_size_reported("  chunk:5  "), 5u);
  // A bare number does not count without its "chunk:" label. Unlike probe_offset, this reader
  // returns an empty optional when it finds nothing, so a reported size of 0 stays distinct from
  // no report.
  EXPECT_EQ(chunk_size_reported("1048576"), std::nullopt);
  EXPECT_EQ(chunk_size_reported("xchunk:5"), std::nullopt);
  EXPECT_EQ(chunk_size_reported(""), std::nullopt);
}

// A part's digest as sha256sum or md5sum print it, among what else the device said.
TEST(PartDigests, ReadAsSha256sumOrMd5sumPrintThem) {
  // Both digests are those of zero bytes, so they match the expected content "" and fail for "a".
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string empty_md5 = "d41d8cd98f00b204e9800998ecf8427e";
  const auto part = [](const std::string& said) { return "part:0 " + said + "\n"; };
  // The answer has three values: true for a match, false for a readable digest that differs, and
  // an empty optional when the reply proves nothing either way.
  EXPECT_EQ(part_digests_match(part(empty_sha + "  -"), ""), true);
  EXPECT_EQ(part_digests_match("dd: x: No such file\n" + part(empty_sha + "  -"), ""), true);
  EXPECT_EQ(part_digests_match(part(empty_sha), "a"), false);
  // The length of the digest selects the algorithm: 64 hex digits are compared as SHA-256, 32 as
  // MD5.
  EXPECT_EQ(part_digests_match(part(empty_md5 + "  -"), ""), true);
  EXPECT_EQ(part_digests_match(part(empty_md5 + "  -"), "a"), false);
  // A digest of 63 digits, one of 65 and one in capitals are unreadable rather than wrong, so they
  // give no answer instead of false.
  EXPECT_EQ(part_digests_match(part(empty_sha.substr(1) + "  -"), ""), std::nullopt);
  EXPECT_EQ(part_digests_match(part("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855  -"), ""),
            std::nullopt);
  EXPECT_EQ(part_digests_match(part(empty_sha + "0  -"), ""), std::nullopt);
  // With both tools absent the part line still arrives, but with nothing after its number; that
  // must not pass for a mismatch.
  EXPECT_EQ(part_digests_match("sh: sha256sum: not found\nsh: md5sum: not found\n" + part(""), ""), std::nullopt);
}


// On a device tree: the parts' digests, hashed side by side, prove a file's first bytes or all
// of it, and fail for one byte changed or one byte past the end.
TEST(PartDigests, ProveTheFileOnTheDevice) {
  LAB_OR_SKIP(device, testing::device_shell());
  // Five full parts of 1 MiB and a sixth of 123 bytes, so the short last part is covered too.
  std::string book(5 * (1 << 20) + 123, '\0');
  // The pattern repeats every 251 bytes, which does not divide 1 MiB, so each part starts at
  // another point of it and no two parts have the same content. A part read from the wrong offset
  // therefore shows up as a mismatch.
  for (std::size_t i = 0; i < book.size(); ++i) book[i] = static_cast<char>(i * 7919 % 251);
  const ShellCommand file = shell_word("/mnt/onboard/a b's.epub");
  // Puts on_device on the device tree, runs the digest command there and compares its reply with
  // the first length bytes of book, never with on_device. The text in before runs first in the
  // same shell, so it can replace commands.
  const auto check = [&](const std::string& on_device, std::uint64_t length, bool to_end,
                         const std::string& before = "") {
    write_file(device / "/mnt/onboard/a b's.epub", on_device);
    const auto out = device.run(before + part_digests_command(file, length, to_end).text());
    // The command must end with status 0 even when the file differs or no digest tool works; the
    // verdict comes from the output alone.
    EXPECT_EQ(out.status, 0) << out.output;
    return part_digests_match(out.output, book.substr(0, length));
  };
  EXPECT_EQ(check(book, book.size(), true), true);
  // With to_end set, bytes after the given length count as well, so one extra byte makes the match
  // fail.
  EXPECT_EQ(check(book + "x", book.size(), true), false);
  EXPECT_EQ(check(book.substr(0, book.size() - 1), book.size(), true), false);
  std::string changed = book;
  // Flips one bit in part 4, counting from 0. The check of the first 3 MiB covers parts 0 to 2 and
  // so does not see it.
  changed[4 * (1 << 20) + 5] ^= 1;
  EXPECT_EQ(check(changed, book.size(), true), false);
  EXPECT_EQ(check(changed, 3 << 20, false), true);  // a start that the change lies beyond
  // An empty file still has a part 0, whose digest is that of zero bytes.
  EXPECT_EQ(check("", 0, true), true);
  // A shell function is found before a program of the same name, and 127 is the shell's status for
  // a missing command, so this imitates a device without sha256sum. The check then has to fall
  // back to md5sum.
  const std::string no_sha256sum = "sha256sum() { return 127; }; ";
  EXPECT_EQ(check(book, book.size(), true, no_sha256sum), true);
  EXPECT_EQ(check(changed, book.size(), true, no_sha256sum), false);
  // With neither tool the result is unknown, not false: nothing was shown to differ.
  EXPECT_EQ(check(book, book.size(), true, no_sha256sum + "md5sum() { return 127; }; "), std::nullopt);
}

TEST(PartDigests, EveryPartMustBeThere) {
  const std::string book(3 * (1 << 20), 'b');
  std::string lines;
  // Counts down so that the lines arrive as part 2, 1, 0; the reader has to go by the number in
  // each line, not by its position.
  for (int i = 2; i >= 0; --i) {
    lines += "part:" + std::to_string(i) + " " + sha256_hex(std::string_view(book).substr(i << 20, 1 << 20)) + "  -\n";
  }
  EXPECT_EQ(part_digests_match(lines, book), true);  // in any order
  // Cutting the first line removes part 2. A part without a digest leaves the answer open, even
  // though the other two match.
  EXPECT_EQ(part_digests_match(lines.substr(lines.find('\n') + 1), book), std::nullopt);
  // One byte more makes a fourth part. Its line is there but holds the digest of zero bytes, so
  // this is a mismatch and not a missing part.
  EXPECT_EQ(part_digests_match(lines + "part:3 " + sha256_hex("") + "\n", book + "x"), false);
  EXPECT_EQ(part_digests_match("part:0 \n", ""), std::nullopt);
}
TEST(DeviceComplaint, NamesAMissingCommandElseRepeatsTheDevice) {
  // The command's name is taken from the shell's "not found" line, whether the shell calls itself
  // "sh" or "-sh".
  EXPECT_EQ(device_complaint("sh: base64: not found"), "the Kobo has no base64 command");
  EXPECT_EQ(device_complaint("-sh: df: not found\nchunk:0"), "the Kobo has no df command");
  // Report lines and blank lines are dropped, and what remains is joined with "; " into one line.
  EXPECT_EQ(device_complaint("chunk:0\ncat: write error: No space left on device\n\nrm: x\n"),
            "cat: write error: No space left on device; rm: x");
  EXPECT_EQ(device_complaint("chunk:1048576"), "");
  EXPECT_EQ(device_complaint(""), "");
  // A long complaint is cut to its first 200 characters.
  EXPECT_EQ(device_complaint(std::string(500, 'x')), std::string(200, 'x'));
  // dd's counts and the copy's own report lines are no complaint.
  EXPECT_EQ(device_complaint("lock:held\n96+1 records in\n96+1 records out\n"
                             "10 bytes (10B) copied, 0.1 seconds, 100B/s\n"
                             "quiet\nmoved:12\nsize-mismatch:3\ndd: write error: No space left on device"),
            "dd: write error: No space left on device");
}

// One result of a command with the two sentences it leads to, since the same failure needs other
// advice before the copy has begun than after it.
struct StepFailureCase {
  const char* name;
  CommandOutput out;
  const char* later;  // once the copy had reached the device
  const char* first;  // at the step that reaches it
};

class CopyStepFailure : public ::testing::TestWithParam<StepFailureCase> {};

// Never the protocol's or the tools' own words ("chunk:0\nchunk:393216\n(timed out)"): what
// happened, and what to do.
TEST_P(CopyStepFailure, SaysWhatHappenedAndWhatToDo) {
  EXPECT_EQ(copy_step_failed(GetParam().out), GetParam().later);
  EXPECT_EQ(first_copy_step_failed(GetParam().out), GetParam().first);
}

// A timeout or a broken link promises that the copy resumes only in the later wording; the first
// step advises waking the Kobo instead. A refused login already reads as a sentence and passes
// unchanged. The last case says only "lock:held", a report line that is no complaint, so the
// status number is all that is left to tell.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyStepFailure,
    ::testing::Values(
        StepFailureCase{"timed_out", {"chunk:0\nchunk:393216\n(timed out)", kExitTimedOut},
                        "the Kobo stopped answering during the copy — try again: the copy resumes.",
                        "the Kobo stopped answering — wake it (press the power button) and try again."},
        StepFailureCase{"link_failed", {"ssh connect failed: Connection refused", kExitLinkFailed},
                        "the connection to the Kobo broke during the copy — try again: the copy resumes.",
                        "the connection to the Kobo broke (ssh connect failed: Connection refused) — wake it and try "
                        "again."},
        StepFailureCase{"login_refused", {"SSH auth failed for 10.0.0.2 (password) — check Settings → Kobo.", 255},
                        "SSH auth failed for 10.0.0.2 (password) — check Settings → Kobo.",
                        "SSH auth failed for 10.0.0.2 (password) — check Settings → Kobo."},
        StepFailureCase{"no_such_command", {"-sh: df: not found", 127}, "the Kobo has no df command",
                        "the Kobo has no df command"},
        StepFailureCase{"device_error",
                        {"96+1 records in\n96+1 records out\ndd: can't open 'x': Read-only file system", 1},
                        "dd: can't open 'x': Read-only file system", "dd: can't open 'x': Read-only file system"},
        // Said at once, as what it is: not a Kobo that stopped answering.
        StepFailureCase{"shell_ended", {"lock:held 12.34", kExitShellEnded},
                        "the copy's shell on the Kobo ended before the copy did — try again: the copy resumes.",
                        "the shell on the Kobo ended before it answered — try again."},
        // Trying again cannot help: a shorter name can.
        StepFailureCase{"name_too_long",
                        {"mkdir: can't create directory '/mnt/onboard/x': File name too long", 1},
                        "the Kobo's storage refuses the book's file name as too long — shorten the book's title or "
                        "author in the library, then copy it again.",
                        "the Kobo's storage refuses the book's file name as too long — shorten the book's title or "
                        "author in the library, then copy it again."},
        StepFailureCase{"without_a_word", {"lock:held", 1},
                        "a command of the copy failed on the Kobo (status 1) — try again.",
                        "a command of the copy failed on the Kobo (status 1) — try again."}),
    [](const auto& info) { return std::string(info.param.name); });

struct CheckCase {
  const char* name;
  CommandOutput check;
  bool found;
};

class StackingFixFound : public ::testing::TestWithParam<CheckCase> {};

// Both conditions are needed: status 0, and a line that is exactly "ok".
TEST_P(StackingFixFound, OnlyAnOkLineOfASuccessfulCheck) { EXPECT_EQ(stacking_fix_found(GetParam().check), GetParam().found); }

// "Broken" and "ebook_rsa" both contain the letters "ok", so a plain substring search would report
// the fix as present when the connection had failed. The timed-out case has a true "ok" line but
// status 124, and is refused for its status.
INSTANTIATE_TEST_SUITE_P(
    Cases, StackingFixFound,
    ::testing::Values(CheckCase{"ok", {"ok", 0}, true}, CheckCase{"ok_after_noise", {"note\nok", 0}, true},
                      CheckCase{"missing", {"missing", 0}, false},
                      CheckCase{"broken_pipe", {"ssh write failed: Broken pipe", -1}, false},
                      CheckCase{"key_name", {"SSH auth failed for 10.0.0.2 (keys tried: ebook_rsa)", 255}, false},
                      CheckCase{"ok_line_of_a_failed_call", {"ok", 1}, false},
                      CheckCase{"ok_inside_a_line", {"looks ok", 0}, false},
                      CheckCase{"timed_out", {"ok\n(timed out)", 124}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  CommandOutput step;
  // The step's name as it appears in the sentence, as in "during the install" or "during the
  // check".
  const char* what;
  const char* text;
};

class StackingFixFailure : public ::testing::TestWithParam<FailureCase> {};

// Every failed step reads as a sentence: the device's own, the link's, or one for a device
// that fell silent; never the check's bare word or the runner's "(timed out)".
TEST_P(StackingFixFailure, IsASentence) {
  EXPECT_EQ(stacking_fix_failure(GetParam().step, GetParam().what), GetParam().text);
}

// Text that already explains the failure passes through unchanged, while a timeout, an ended shell
// or silence gets a sentence built around the step's name. "missing" comes with status 0, because
// the check itself ran well, and still has to become an explanation.
INSTANTIATE_TEST_SUITE_P(
    Cases, StackingFixFailure,
    ::testing::Values(
        FailureCase{"device_sentence", {"cannot read KOReader's launcher on the Kobo — try again", 1}, "install",
                    "cannot read KOReader's launcher on the Kobo — try again"},
        FailureCase{"link", {"ssh connect failed: Connection refused", -1}, "install",
                    "ssh connect failed: Connection refused"},
        FailureCase{"install_timed_out", {"\n(timed out)", 124}, "install",
                    "the Kobo stopped answering during the install — try again"},
        FailureCase{"check_timed_out", {"ok\n(timed out)", 124}, "check",
                    "the Kobo stopped answering during the check — try again"},
        FailureCase{"shell_ended", {"", kExitShellEnded}, "install",
                    "the shell on the Kobo ended during the install — try again"},
        FailureCase{"nothing_said", {"", 1}, "install", "the install did not finish on the Kobo — try again"},
        FailureCase{"check_missing", {"missing", 0}, "check",
                    "KOReader's launcher has no exec \"/tmp/koreader.sh\" line for the hook — reinstall KOReader"}),
    [](const auto& info) { return std::string(info.param.name); });

// On a device tree: the check finds nothing, the install batch (one shell, as the runner
// gives it) puts the patch and the hook in place with a backup of the launcher, and the check
// then finds them. The lab's fake Kobo shows the rest (odd launchers, a full device).
TEST(StackingFixCommands, CheckInstallAndCheckAgain) {
  LAB_OR_SKIP(device, testing::device_shell());
  // A small launcher that copies itself to /tmp and then replaces itself with the copy. Its exec
  // line is the one the hook has to come before.
  const std::string stock = "#!/bin/sh\ncp -f \"$0\" /tmp/koreader.sh\nexec \"/tmp/koreader.sh\" \"$@\"\n";
  std::filesystem::create_directories((device / kStackingFixLauncher).parent_path());
  write_file(device / kStackingFixLauncher, stock);
  std::filesystem::permissions(device / kStackingFixLauncher, std::filesystem::perms::owner_all);
  const auto check = [&] {
    const auto out = device.run(stacking_fix_check_command().text());
    return stacking_fix_found({out.output, out.status});
  };
  // Run before the install, so that the later success is known to come from the install and not
  // from a check that finds the fix everywhere.
  EXPECT_FALSE(check());

  std::string batch;
  // The commands are joined by newlines into one script, so they run in order in a single shell.
  for (const ShellCommand& command : stacking_fix_install_command()) batch += command.text() + "\n";
  const auto installed = device.run(batch);
  // Stops the test here on failure, as the files read below exist only after a complete install.
  ASSERT_EQ(installed.status, 0) << installed.output;
  EXPECT_TRUE(check());
  // The patch text already ends in a newline, so the installed file ends in two.
  EXPECT_EQ(read_file(device / kStackingFixPatchFile), std::string(kHandoffPatchLua) + "\n");
  EXPECT_EQ(read_file(device / kStackingFixBackup), stock);
  const std::string hooked = read_file(device / kStackingFixLauncher);
  // exec replaces the running shell, so a hook placed after that line would never run.
  EXPECT_LT(hooked.find("/tmp/koreader-handoff"), hooked.find("exec \"/tmp/koreader.sh\""));
  // sh -n parses the launcher without running it, which shows that the inserted hook left valid
  // shell syntax.
  EXPECT_EQ(device.run("sh -n " + std::string(kStackingFixLauncher)).status, 0);
}

TEST(StackingFixCommands, PatchText) {
  const std::string_view lua = kHandoffPatchLua;
  EXPECT_EQ(lua.substr(0, lua.find('\n')), "-- 2-handoff.lua — stacking fix drop-in, no source rebuild.");
  EXPECT_EQ(lua.back(), '\n');
  // A line holding just KOBO_HO_EOF would end a here-document with that delimiter early and cut
  // the patch short. The newline put in front lets the search cover the first line too.
  EXPECT_EQ(("\n" + std::string(lua)).find("\nKOBO_HO_EOF\n"), std::string::npos);
  // Names and messages the patch must keep. The filemanager entry includes its closing quote,
  // because without it the longer filemanagerutil would satisfy the search as well.
  for (const char* used : {"libs/libkoreader-lfs", "\"logger\"", "ui/uimanager", "scheduleIn", "apps/reader/readerui",
                           "switchDocument", "apps/filemanager/filemanager\"", "apps/filemanager/filemanagerutil",
                           "openFile", "/tmp/koreader-handoff", "Handoff target missing:", "Handoff: switching to",
                           "Handoff from filemanager", "logger.warn(\"Handoff:\""}) {
    EXPECT_NE(lua.find(used), std::string_view::npos) << used;
  }
}

TEST(SyncProgress, CountersAndTheirJson) {
  set_sync_progress(2097152, 5000000);
  EXPECT_EQ(read_sync_counts().done, 2097152u);
  EXPECT_EQ(read_sync_counts().total, 5000000u);
  // Clears only the timings: the JSON below still shows the done and total set before.
  reset_sync_timings();
  // The comparison is on the exact text, so the order of the keys and the absence of spaces matter
  // too.
  EXPECT_EQ(print_json(sync_progress_json()),
            R"({"done":2097152,"t_auth_ms":0,"t_conn_ms":0,"t_xfer_ms":0,"total":5000000})");
  // The counters outlive this test, so they are put back to zero for whatever runs after it in the
  // same process.
  set_sync_progress(0, 0);
}

}  // namespace
}  // namespace shelvix
