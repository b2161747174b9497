/*
 * Tests the basic helpers: UTF-8 repair and cutting, JSON printing and parsing, a lock that
 * remembers a fault, coroutines run under a deadline, and the splitting of SMB URLs. Text rules
 * are mostly tables of inputs with exact outputs. The coroutine tests pass small awaitables to
 * block_on, bare or wrapped in with_deadline, where an empty optional means that time ran out. An
 * abandoned awaitable may outlive that call, so its cancellation flag is held through a
 * shared_ptr.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/guarded.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/runtime.h"
#include "base/utf8.h"

namespace shelvix {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

struct LossyCase {
  const char* name;
  std::string in;
  std::string out;
};

class Utf8Lossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) { EXPECT_EQ(utf8_lossy(GetParam().in), GetParam().out); }

// The number of replacements depends on how far a sequence was still possible. E2 82 is a valid
// start of three bytes, so it becomes one replacement; C0 can start nothing, so C0 AF becomes two.
// After ED the next byte may be at most 9F, and after F4 at most 8F, so the surrogate and the
// value above the maximum are replaced byte by byte.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Lossy,
    ::testing::Values(LossyCase{"ascii", "abc", "abc"}, LossyCase{"two_byte", "caf\xC3\xA9", "caf\xC3\xA9"},
                      LossyCase{"four_byte", "\xF0\x9F\x93\x9A", "\xF0\x9F\x93\x9A"},
                      LossyCase{"lone_continuation", "a\x80z", "a" + kFFFD + "z"},
                      LossyCase{"overlong", "\xC0\xAF", kFFFD + kFFFD},
                      LossyCase{"truncated_three_byte_at_end", "a\xE2\x82", "a" + kFFFD},
                      LossyCase{"truncated_then_ascii", "\xE2\x82z", kFFFD + "z"},
                      LossyCase{"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
                      LossyCase{"above_max", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
                      LossyCase{"byte_ff", "\xFF", kFFFD}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8Prefix, CutsAtCharactersNotBytes) {
  // Two characters of two bytes each are kept, four bytes in all; a limit beyond the end returns
  // the whole text.
  EXPECT_EQ(utf8_prefix("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
}

TEST(PrintJson, CompactSortedByBytesAtEveryLevelWithOnlyTheListedEscapes) {
  Json v = Json::object();
  v["title"] = "a\"b\\c\b\t\n\f\r\x01\x1f/\x7f\xC3\xA9";
  v["id"] = 7;
  // Byte order puts upper case before lower case and ASCII before everything else: Z is 5A, e is
  // 65, z is 7A and é starts with C3. The keys are given in another order so that the sorting
  // shows.
  v["author"] = Json::object({{"zeta", 1}, {"Zeta", 2}, {"\xC3\xA9", 3}, {"e", -4}});
  EXPECT_EQ(print_json(v),
            R"({"author":{"Zeta":2,"e":-4,"zeta":1,"é":3},"id":7,"title":"a\"b\\c\b\t\n\f\r\u0001\u001f/)"
            "\x7f\xC3\xA9\"}");
}

TEST(PrintJson, InvalidUtf8InAStringPrintsAsReplacement) {
  EXPECT_EQ(print_json(Json("a\xFFz")), "\"a" + kFFFD + "z\"");
}

TEST(ParseJson, ErrorNamesPositionAndKindButNoInputText) {
  // Each text is broken in a different way around the secret: an unterminated string, a bare word,
  // a trailing comma, a missing comma and a raw control character. A parser that quotes the
  // offending token would leak it into the message.
  for (const char* text : {R"({"pass":"s3cr3t)", R"({"pass":s3cr3t})", R"({"pass":"s3cr3t",})", R"({"pass":"s3cr3t" "x":1})",
                           "{\"pass\":\"s3cr3t\x01\"}"}) {
    auto r = parse_json(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().find("s3cr3t"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("line 1, column"), std::string::npos) << r.error();
  }
  auto r = parse_json("{");
  ASSERT_FALSE(r.ok());
  // The position is one past the only character, where the missing key was expected.
  EXPECT_EQ(r.error(), "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal");
}

std::string nested_arrays(int n) { return std::string(n, '[') + std::string(n, ']'); }

std::string nested_objects(int n) {
  std::string out;
  // Only the innermost object holds a number: for n = 2 this gives {"a":{"a":1}}.
  for (int i = 0; i < n; ++i) out += i + 1 < n ? "{\"a\":" : "{\"a\":1";
  return out + std::string(n, '}');
}

// Objects were refused past 256 levels but arrays only past 257.
TEST(ParseJson, OneNestingLimitForObjectsAndArrays) {
  EXPECT_TRUE(parse_json(nested_arrays(256)).ok());
  EXPECT_TRUE(parse_json(nested_objects(256)).ok());
  // Both kinds count towards one total: one object around 255 arrays is 256 levels and passes,
  // around 256 arrays it is 257 and fails.
  EXPECT_TRUE(parse_json("{\"a\":" + nested_arrays(255) + "}").ok());
  for (const std::string& deep : {nested_arrays(257), nested_objects(257), "{\"a\":" + nested_arrays(256) + "}",
                                  "[" + nested_objects(256) + "]"}) {
    auto r = parse_json(deep);
    ASSERT_FALSE(r.ok()) << deep.substr(0, 20);
    EXPECT_EQ(r.error(), "nesting deeper than 256 levels");
  }
}

TEST(ParseJson, RefusesHostileNestingAndHugeNumbers) {
  // These brackets never close. The parser has to give up with an error rather than recurse once
  // for each of them until the stack runs out.
  EXPECT_FALSE(parse_json(std::string(100000, '[')).ok());
  EXPECT_FALSE(parse_json(std::string(300, '[') + std::string(300, ']')).ok());
  EXPECT_TRUE(parse_json(std::string(200, '[') + std::string(200, ']')).ok());
  // The exponent is beyond the range of a double, and this error must not quote the input either.
  auto big = parse_json(R"({"pass":"s3cr3t","n":1e999})");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().find("s3cr3t"), std::string::npos);
}

TEST(Guarded, AnExceptionLeavingAHolderMarksTheLockDamagedForGood) {
  // An ordinary release leaves the lock undamaged. Each temporary lock is released at the end of
  // its statement, so the next one can be taken.
  Guarded<int> g(1);
  { EXPECT_FALSE(g.lock().damaged()); }
  try {
    auto lock = g.lock();
    *lock = 2;
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.lock().damaged());
  // The flag is a warning, not a rollback: the value written before the throw is still there and
  // can still be read.
  EXPECT_EQ(*g.lock(), 2);
}

// Cancellation reaches the timer as an error code instead of an exception, so the coroutine can
// record it and still finish normally.
asio::awaitable<int> sleep_then(std::chrono::milliseconds d, int v, std::shared_ptr<std::atomic<bool>> cancelled) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) cancelled->store(true);
  co_return v;
}

TEST(WithDeadline, GivesTheResultInTimeAndAbandonsWithCancellationAfter) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(block_on(with_deadline(sleep_then(std::chrono::milliseconds(1), 5, cancelled), std::chrono::seconds(5))),
            std::optional<int>(5));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(block_on(with_deadline(sleep_then(std::chrono::hours(1), 5, cancelled), std::chrono::milliseconds(50))),
            std::nullopt);
  // The bound is far above the 50 ms deadline to allow for a slow machine, yet far below the hour
  // the timer would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The cancellation may arrive after block_on has returned, so the flag is polled for about a
  // second.
  for (int i = 0; i < 200 && !cancelled->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(cancelled->load());
}

asio::awaitable<int> blocks_synchronously(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
  co_return 1;
}

// A thread held by sleep_for cannot take a cancellation, so the deadline has to be answered from
// elsewhere. The limit of 7 seconds lies below the 10 of the sleep: passing shows that the caller
// did not wait for it to end.
TEST(WithDeadline, HoldsWhileTheOperationBlocksItsThread) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(block_on(with_deadline(blocks_synchronously(std::chrono::seconds(10)), std::chrono::milliseconds(50))),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
}

asio::awaitable<int> throws_fault() {
  throw std::runtime_error("fault");
  // Never reached, but it makes this function a coroutine. Without it the exception would leave
  // the call itself, before block_on had anything to run.
  co_return 0;
}

TEST(BlockOn, RethrowsAFaultOnTheCallingThread) {
  EXPECT_THROW(block_on(throws_fault()), std::runtime_error);
  EXPECT_THROW(block_on(with_deadline(throws_fault(), std::chrono::seconds(5))), std::runtime_error);
}

int threads_named(const std::string& name) {
  int n = 0;
  // Linux lists one folder per thread here. The kernel keeps at most 15 bytes of a thread's name,
  // so a longer name would match nothing.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

asio::awaitable<int> answers_at_once() { co_return 7; }

// Completing a future from a runtime thread once started Asio's global pool: sixteen more
// threads, named after the runtime's because they were made from one of its threads.
TEST(BlockOn, CompletesOnTheRuntimeWithoutAnyOtherThreads) {
  EXPECT_EQ(block_on(answers_at_once()), 7);
  EXPECT_EQ(block_on(with_deadline(answers_at_once(), std::chrono::seconds(5))), std::optional<int>(7));
  EXPECT_EQ(block_on(sleep_then(std::chrono::milliseconds(1), 3, std::make_shared<std::atomic<bool>>(false))), 3);
  EXPECT_EQ(threads_named(kRuntimeThreadName), kRuntimeThreads);
}

struct SplitCase {
  const char* name;
  std::string url;
  std::optional<std::array<std::string, 3>> parts;
};

class SplitSmbUrl : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitSmbUrl, GivesHostShareAndRest) {
  auto got = split_smb_url(GetParam().url);
  // Must be fatal: the lines below dereference both optionals once one is known to hold a value.
  ASSERT_EQ(got.has_value(), GetParam().parts.has_value());
  if (!got) return;
  EXPECT_EQ(got->host, (*GetParam().parts)[0]);
  EXPECT_EQ(got->share, (*GetParam().parts)[1]);
  EXPECT_EQ(got->rest, (*GetParam().parts)[2]);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitSmbUrl,
    ::testing::Values(SplitCase{"host_alone", "smb://nas", std::nullopt},
                      SplitCase{"host_and_share", "smb://nas/books", std::array<std::string, 3>{"nas", "books", ""}},
                      SplitCase{"two_folders", "smb://nas/books/Author/Title", std::array<std::string, 3>{"nas", "books", "Author/Title"}},
                      SplitCase{"trailing_slash", "smb://nas/books/", std::array<std::string, 3>{"nas", "books", ""}},
                      SplitCase{"empty_pieces", "smb:///", std::array<std::string, 3>{"", "", ""}},
                      SplitCase{"upper_case_scheme", "SMB://nas/books/a", std::nullopt},
                      SplitCase{"local_path", "/home/me/books/a", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace shelvix
