// What the C interface reads of a Kobo request beyond the SSH link's keys.
#include <gtest/gtest.h>

#include "kobo_request.h"

namespace shelvix::ffi {
namespace {

Json parsed(const char* text) { return *parse_json(text); }

TEST(KoboRequest, BookIdIsASigned64BitInteger) {
  EXPECT_EQ(kobo_book_id(parsed(R"({"book_id":42})")), 42);
  EXPECT_EQ(kobo_book_id(parsed(R"({"book_id":-5})")), -5);
  EXPECT_EQ(kobo_book_id(parsed(R"({"book_id":9223372036854775807})")), INT64_MAX);
  EXPECT_EQ(kobo_book_id(parsed(R"({"book_id":9223372036854775808})")), std::nullopt);
  EXPECT_EQ(kobo_book_id(parsed(R"({"book_id":12.0})")), std::nullopt);
  EXPECT_EQ(kobo_book_id(parsed(R"({"book_id":"12"})")), std::nullopt);
  EXPECT_EQ(kobo_book_id(parsed(R"({})")), std::nullopt);
}

}  // namespace
}  // namespace shelvix::ffi
