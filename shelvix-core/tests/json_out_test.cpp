/*
 * Checks the streaming JSON writer against the tree printer by giving both the same value and
 * comparing the text. Strings and finite numbers must agree byte for byte. The other tests follow
 * the buffer itself through growing, truncating, release to the caller and the size limit.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/json.h"
#include "db/json_out.h"

namespace shelvix {
namespace {

// The rows are written by hand; they must read exactly as print_json would print them.
TEST(JsonOut, StringsPrintAsTheEnvelopeDoes) {
  std::string every_byte_below_0x80;
  for (int c = 1; c < 0x80; ++c) every_byte_below_0x80 += static_cast<char>(c);
  // The length 10 is needed because a string built from the bare literal would end at the embedded
  // NUL.
  const std::string cases[] = {"", "plain", every_byte_below_0x80, std::string("nul\0inside", 10),
                               "caf\xC3\xA9 \xE6\x9D\xB1 \xF0\x9F\x93\x9A", "\"quoted\" back\\slash /slash \x7F",
                               std::string(70000, '\x01')};
  for (const auto& s : cases) {
    JsonOut out;
    out.string(s);
    EXPECT_EQ(out.text(), print_json(Json(s))) << s.size();
  }
}

TEST(JsonOut, NumbersPrintInTheShortestFormWithAFraction) {
  struct Case {
    double in;
    const char* text;
  } cases[] = {{1.0, "1.0"},
               {2.5, "2.5"},
               {static_cast<double>(1.1f), "1.100000023841858"},
               {0.0, "0.0"},
               {-0.0, "-0.0"},
               {123456789.0, "123456789.0"},
               {1e20, "1e+20"},
               {1e-7, "1e-07"},
               {std::numeric_limits<double>::infinity(), "null"},
               {std::numeric_limits<double>::quiet_NaN(), "null"}};
  for (const auto& c : cases) {
    JsonOut out;
    out.number(c.in);
    EXPECT_EQ(out.text(), c.text);
    // JSON has no infinity or NaN, so those two are held only to "null".
    if (std::isfinite(c.in)) {
      EXPECT_EQ(out.text(), print_json(Json(c.in)));
    }
  }
  JsonOut ints;
  ints.integer(std::numeric_limits<std::int64_t>::min());
  ints.put(',');
  ints.integer(0);
  EXPECT_EQ(ints.text(), "-9223372036854775808,0");
}

TEST(JsonOut, ReleasesOneNulTerminatedBufferAndStartsAgainEmpty) {
  JsonOut out;
  out.raw(std::string(100000, 'x'));
  out.truncate(3);
  EXPECT_EQ(out.text(), "xxx");
  char* text = out.release();
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "xxx");
  // The released buffer belongs to the caller, who ends it with free, not delete.
  std::free(text);
  EXPECT_EQ(out.size(), 0u);
  out.key("k");
  out.boolean(true);
  EXPECT_EQ(out.text(), "\"k\":true");
}

}  // namespace
}  // namespace shelvix

namespace shelvix {
namespace {

// A reply past its limit stops the writer instead of taking the memory.
TEST(JsonOut, StopsAtItsLimit) {
  JsonOut out(100);
  out.raw(std::string(60, 'a'));
  out.string(std::string(30, 'b'));
  // 60 bytes plus 30 and their two quotes make 92. Another 32 would make 124, over the limit of
  // 100.
  EXPECT_EQ(out.size(), 92u);
  EXPECT_THROW(out.string(std::string(30, 'c')), ReplyTooLarge);
  EXPECT_THROW(for (int i = 0; i < 20; ++i) out.put('d'), ReplyTooLarge);
  // Single bytes still fit up to exactly 100; the next one throws.
  EXPECT_EQ(out.size(), 100u);
  EXPECT_EQ(std::string(ReplyTooLarge().what()), "reply over 512 MiB");
}

}  // namespace
}  // namespace shelvix
