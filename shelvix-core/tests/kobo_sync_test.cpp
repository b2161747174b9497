// The pieces of the book copy and of the hand-off patch that need no device: the encoding,
// the command lists, the readers of the device's replies and the progress counters.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/sha256.h"
#include "kobo/ssh/shell_quote.h"
#include "kobo/sync/base64_lines.h"
#include "kobo/sync/handoff_patch.h"
#include "kobo/sync/push_epub.h"
#include "kobo/sync/sync_progress.h"

namespace shelvix {
namespace {

TEST(Base64Lines, OneByteIsOneLineWithTwoPadCharacters) {
  EXPECT_EQ(base64_lines("M"), std::vector<std::string>{"TQ=="});
  EXPECT_TRUE(base64_lines("").empty());
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Base64Lines, AFullChunkEndsWithAnEightCharacterLine) {
  const std::string chunk(kChunkBytes, '\x5a');
  const auto lines = base64_lines(chunk);
  ASSERT_EQ(lines.size(), 18397u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) ASSERT_EQ(lines[i].size(), 76u);
  EXPECT_EQ(lines.back().size(), 8u);
  EXPECT_EQ(lines.back().substr(6), "==");
}

TEST(Base64Lines, LongInputEncodesAcrossTheEncodersPieces) {
  std::string bytes;
  for (int i = 0; i < (7 << 20) + 4; ++i) bytes.push_back(static_cast<char>(i * 131 % 251));
  const std::string text = base64_encode(bytes);
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  // The piece boundary (3 MiB of input) lands on a group boundary: no pad inside.
  EXPECT_EQ(text.find('='), text.size() - 1);
  EXPECT_EQ(text.substr(0, 8), base64_encode(bytes.substr(0, 6)));
  EXPECT_EQ(text.substr((3 << 20) / 3 * 4, 8), base64_encode(bytes.substr(3 << 20, 6)));
}

TEST(ChunkCommandList, HeaderBlocksTerminatorAndSizeLine) {
  const std::string chunk(kChunkBytes, 'x');
  const auto list = chunk_command_list("/mnt/onboard/A/b.kepub.epub.part", chunk);
  ASSERT_GE(list.size(), 5u);
  EXPECT_EQ(list.front(), "base64 -d >> '/mnt/onboard/A/b.kepub.epub.part' <<'KOBO_CHUNK_DONE'");
  EXPECT_EQ(list[list.size() - 2], "KOBO_CHUNK_DONE");
  EXPECT_EQ(list.back(), "n=$(wc -c < '/mnt/onboard/A/b.kepub.epub.part'); echo \"chunk:$n\"");
  std::string joined;
  for (std::size_t i = 1; i + 2 < list.size(); ++i) {
    if (i + 3 < list.size()) {
      EXPECT_GE(list[i].size(), kChunkBlockBytes);
      EXPECT_LT(list[i].size(), kChunkBlockBytes + 77);
    }
    EXPECT_EQ(list[i].back(), '\n');
    joined += list[i];
  }
  std::string expected;
  for (const auto& line : base64_lines(chunk)) expected += line + "\n";
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(list.size(), 3u + (18397 + 851) / 852);
}

TEST(ChunkCommandList, OneByteChunk) {
  const auto list = chunk_command_list("/p", "a");
  EXPECT_EQ(list, (std::vector<std::string>{"base64 -d >> '/p' <<'KOBO_CHUNK_DONE'", "YQ==\n", "KOBO_CHUNK_DONE",
                                            "n=$(wc -c < '/p'); echo \"chunk:$n\""}));
}

TEST(DeviceCommands, QuotesEveryPath) {
  const std::string dest = "/mnt/onboard/O'Brien, Flann/It's $(id) `x`.kepub.epub";
  EXPECT_EQ(partial_path(dest), dest + ".part");
  const std::string q = "'/mnt/onboard/O'\\''Brien, Flann/It'\\''s $(id) `x`.kepub.epub";
  EXPECT_EQ(move_command(partial_path(dest), dest, 5000000),
            "n=$(wc -c < " + q + ".part'); if [ \"$n\" -eq 5000000 ]; then mv " + q + ".part' " + q +
                "' && echo \"moved:$n\"; else echo \"size-mismatch:$n\"; exit 1; fi");
  EXPECT_EQ(chunk_command_list(partial_path(dest), "a").front(), "base64 -d >> " + q + ".part' <<'KOBO_CHUNK_DONE'");
  EXPECT_EQ(shell_single_quote("''"), "'\\'''\\''");
}

struct NumberCase {
  const char* name;
  const char* text;
  std::optional<std::uint64_t> value;
};

class UnsignedDecimal : public ::testing::TestWithParam<NumberCase> {};

TEST_P(UnsignedDecimal, Reads) { EXPECT_EQ(parse_unsigned_decimal(GetParam().text), GetParam().value); }

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsignedDecimal,
    ::testing::Values(NumberCase{"digits", "2097152", 2097152}, NumberCase{"plus", "+7", 7},
                      NumberCase{"zero", "0", 0}, NumberCase{"max", "18446744073709551615", UINT64_MAX},
                      NumberCase{"too_large", "18446744073709551616", std::nullopt},
                      NumberCase{"minus", "-5", std::nullopt}, NumberCase{"plus_alone", "+", std::nullopt},
                      NumberCase{"empty", "", std::nullopt}, NumberCase{"percent", "12%", std::nullopt},
                      NumberCase{"two_signs", "++1", std::nullopt}, NumberCase{"inner_space", "1 2", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeOffset, FirstLineThatIsANumber) {
  EXPECT_EQ(probe_offset("  2097152  "), 2097152u);
  EXPECT_EQ(probe_offset("wc: can't open 'x': No such file\n3145728\n7"), 3145728u);
  EXPECT_EQ(probe_offset("-5"), 0u);
  EXPECT_EQ(probe_offset("nothing here"), 0u);
  EXPECT_EQ(probe_offset("\r\n+1048576\r\n"), 1048576u);
  EXPECT_EQ(probe_offset(""), 0u);
}

TEST(ChunkSizeReported, FirstUsableChunkLine) {
  EXPECT_EQ(chunk_size_reported("chunk:   1048576"), 1048576u);
  EXPECT_EQ(chunk_size_reported("base64: invalid input\nchunk:x\nchunk:12\nchunk:13"), 12u);
  EXPECT_EQ(chunk_size_reported("  chunk:5  "), 5u);
  EXPECT_EQ(chunk_size_reported("1048576"), std::nullopt);
  EXPECT_EQ(chunk_size_reported("xchunk:5"), std::nullopt);
  EXPECT_EQ(chunk_size_reported(""), std::nullopt);
}

TEST(Sha256Reported, SumLineOfBusyBox) {
  const std::string sum = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(sha256_reported(sum + "  -"), sum);
  EXPECT_EQ(sha256_reported("head: x: No such file\n" + sum + "  -\n"), sum);
  EXPECT_EQ(sha256_reported(sum), sum);
  EXPECT_EQ(sha256_reported(sum.substr(1) + "  -"), std::nullopt);
  EXPECT_EQ(sha256_reported("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855  -"), std::nullopt);
  EXPECT_EQ(sha256_reported(sum + "0  -"), std::nullopt);
}

struct CheckCase {
  const char* name;
  CommandOutput check;
  bool found;
};

class StackingFixFound : public ::testing::TestWithParam<CheckCase> {};

TEST_P(StackingFixFound, OnlyAnOkLineOfASuccessfulCheck) { EXPECT_EQ(stacking_fix_found(GetParam().check), GetParam().found); }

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

// What they do is shown on the lab's fake Kobo; here only what the texts must carry.
TEST(StackingFixCommands, CheckAndInstallBatch) {
  // The patch file counts only with the SHA-256 of the file the writer leaves.
  const std::string patch_sum = sha256_hex(std::string(kHandoffPatchLua) + "\n") + "  -";
  EXPECT_NE(stacking_fix_check_command().find(patch_sum), std::string::npos);
  const auto batch = stacking_fix_install_command();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0], "mkdir -p /mnt/onboard/.adds/koreader/patches");
  const std::string writer =
      "cat > /tmp/2-handoff.lua.tmp <<'KOBO_HO_EOF'\n" + std::string(kHandoffPatchLua) + "\nKOBO_HO_EOF\n";
  EXPECT_EQ(batch[1].rfind(writer, 0), 0u);
  EXPECT_NE(batch[1].find(patch_sum), std::string::npos);
  EXPECT_NE(batch[2].find("cp -p \"$L\" \"$B\""), std::string::npos);
  EXPECT_EQ(batch[2].substr(batch[2].rfind('\n') + 1), "[ \"$hook_ok\" = 1 ]");
}

TEST(StackingFixCommands, PatchText) {
  const std::string_view lua = kHandoffPatchLua;
  EXPECT_EQ(lua.substr(0, lua.find('\n')), "-- 2-handoff.lua — stacking fix drop-in, no source rebuild.");
  EXPECT_EQ(lua.back(), '\n');
  EXPECT_EQ(("\n" + std::string(lua)).find("\nKOBO_HO_EOF\n"), std::string::npos);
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
  reset_sync_timings();
  EXPECT_EQ(print_json(sync_progress_json()),
            R"({"done":2097152,"t_auth_ms":0,"t_conn_ms":0,"t_xfer_ms":0,"total":5000000})");
  set_sync_progress(0, 0);
}

}  // namespace
}  // namespace shelvix
