/*
 * Checks the helpers behind every entry point without a library or device: text arguments coming
 * in, JSON replies and byte buffers going out, and the guards around the work. Replies are
 * compared as whole strings, so a change in key order or spacing fails here.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "envelope.h"
#include "reply_text.h"

namespace shelvix::ffi {
namespace {

TEST(CStrArg, CopiesTextUpToTheNulReplacingInvalidUtf8) {
  struct Case {
    // The literal is split after \xFF because a following b would be read as another hex digit.
    // The invalid byte becomes EF BF BD, which is U+FFFD in UTF-8.
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"plain", "plain"}, {"caf\xC3\xA9", "caf\xC3\xA9"}, {"a\xFF" "b", "a\xEF\xBF\xBD" "b"}};
  for (const auto& c : cases) {
    auto r = c_str_arg(c.in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.out);
  }
  // Null is an error, not the empty text; callers that accept null must handle it before this
  // call.
  auto null = c_str_arg(nullptr);
  ASSERT_FALSE(null.ok());
  EXPECT_EQ(null.error(), "null string argument");
}

TEST(Envelope, PrintsExactlyOneKeyCompactAndSorted) {
  struct Case {
    const char* name;
    char* reply;
    std::string text;
  } cases[] = {
      {"ok_object", ok_envelope(Json{{"title", "T"}, {"id", 3}, {"author", "A"}}), R"({"ok":{"author":"A","id":3,"title":"T"}})"},
      {"ok_array", ok_envelope(Json::array({1, Json(), "x"})), R"({"ok":[1,null,"x"]})"},
      {"ok_number", ok_envelope(Json(-42)), R"({"ok":-42})"},
      {"ok_empty_object", ok_envelope(Json::object()), R"({"ok":{}})"},
      {"error_lines_quotes_utf8", error_envelope("line \"one\"\nzwei \xC3\xA9"), "{\"error\":\"line \\\"one\\\"\\nzwei \xC3\xA9\"}"},
      {"panic", panic_envelope(), R"({"error":"internal panic"})"},
  };
  for (auto& c : cases) EXPECT_EQ(take(c.reply), c.text) << c.name;
}

TEST(Guard, EveryExceptionBecomesInternalPanic) {
  EXPECT_EQ(take(guarded([]() -> char* { throw std::bad_alloc(); })), R"({"error":"internal panic"})");
  EXPECT_EQ(take(guarded([]() -> char* { throw std::runtime_error("x"); })), R"({"error":"internal panic"})");
  // An int is not a std::exception, so this case fails if the guard catches only that family.
  EXPECT_EQ(take(guarded([]() -> char* { throw 42; })), R"({"error":"internal panic"})");
  ByteBuf b = guarded_bytes([]() -> ByteBuf { throw std::bad_alloc(); });
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.len, 0u);
}

TEST(ByteBufs, HoldExactlyTheBytesAndReleaseSafely) {
  ByteBuf b = make_byte_buf("abc");
  ASSERT_NE(b.data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), b.len), "abc");
  ffi_free_bytes(b);
  ByteBuf empty = make_byte_buf("");
  EXPECT_EQ(empty.data, nullptr);
  ffi_free_bytes(empty);
  unsigned char stack_byte = 0;
  // Passing this stack address to free would be undefined behaviour, so the length check has to
  // come first.
  ffi_free_bytes(ByteBuf{&stack_byte, 0});  // len 0 is ignored, whatever the pointer
  ffi_free_string(nullptr);
}

}  // namespace
}  // namespace shelvix::ffi
