/*
 * Pins down how the text of a browse mode is parsed into a kind plus an id or a tag. A table of
 * number spellings is run after both prefixes that take an id, and a second table covers the plain
 * names and the tag prefix. Refusals are compared by their exact error text.
 */
#include <gtest/gtest.h>

#include "db/browse.h"

namespace shelvix {
namespace {

using K = BrowseMode::Kind;

struct IdCase {
  const char* name;
  const char* rest;
  std::optional<std::int64_t> id;  // nothing: refused
};

class BrowseModeId : public ::testing::TestWithParam<IdCase> {};

// The same rules hold after both prefixes, each with its own error text.
TEST_P(BrowseModeId, IsAnOptionalSignAndDigitsWithinSixtyFourBits) {
  const auto& c = GetParam();
  for (auto [prefix, kind, error] : {std::tuple{"author_books:", K::AuthorBooks, "bad author id"},
                                     std::tuple{"series_books:", K::SeriesBooks, "bad series id"}}) {
    // The prefix ends in its colon, so the table's text follows directly: with " 7" the blank
    // belongs to the id and makes it invalid.
    auto mode = parse_browse_mode(std::string(prefix) + c.rest);
    if (c.id) {
      ASSERT_TRUE(mode.ok()) << prefix << c.rest;
      EXPECT_EQ(mode->kind, kind);
      EXPECT_EQ(mode->id, *c.id);
    } else {
      ASSERT_FALSE(mode.ok()) << prefix << c.rest;
      EXPECT_EQ(mode.error(), error);
    }
  }
}

// The two limits are accepted and one past the largest, 9223372036854775808, is refused rather
// than wrapped. Leading zeros do not mean octal, and a digit outside ASCII, here a two-byte Arabic
// one, does not count as a digit.
INSTANTIATE_TEST_SUITE_P(
    Ids, BrowseModeId,
    ::testing::Values(IdCase{"plain", "7", 7}, IdCase{"plus", "+7", 7}, IdCase{"leading_zeros", "007", 7},
                      IdCase{"negative", "-3", -3}, IdCase{"largest", "9223372036854775807", INT64_MAX},
                      IdCase{"smallest", "-9223372036854775808", INT64_MIN}, IdCase{"empty", "", std::nullopt},
                      IdCase{"blank_before", " 7", std::nullopt}, IdCase{"blank_after", "7 ", std::nullopt},
                      IdCase{"letter_after", "7a", std::nullopt}, IdCase{"lone_sign", "+", std::nullopt},
                      IdCase{"lone_minus", "-", std::nullopt}, IdCase{"two_signs", "+-7", std::nullopt},
                      IdCase{"beyond_64_bits", "9223372036854775808", std::nullopt},
                      IdCase{"far_beyond", "99999999999999999999999", std::nullopt},
                      IdCase{"non_ascii_digit", "\xD9\xA3", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BrowseMode, NamesMatchExactlyAndTagNamesAreTrimmed) {
  struct Case {
    const char* mode;
    std::optional<K> kind;
    // The expected tag when a kind is given, which is empty for the modes without one; otherwise
    // the expected error.
    const char* error_or_tag;
  } cases[] = {
      {"authors", K::Authors, ""},
      {"series", K::Series, ""},
      {"tags", K::Tags, ""},
      {"tag_series:  Epic Fantasy \xE3\x80\x80", K::TagSeries, "Epic Fantasy"},
      {"tag_series:Fantasy", K::TagSeries, "Fantasy"},
      {"tag_series:", std::nullopt, "missing tag name"},
      {"tag_series: \t ", std::nullopt, "missing tag name"},
      {"Authors", std::nullopt, "unknown browse mode: Authors"},
      {"authors ", std::nullopt, "unknown browse mode: authors "},
      {"tag", std::nullopt, "unknown browse mode: tag"},
      {"", std::nullopt, "unknown browse mode: "},
  };
  // Only the tag is trimmed, and that includes the three-byte ideographic space E3 80 80. A tag of
  // nothing but blanks is therefore missing, while a blank after authors makes the mode unknown
  // and is repeated in the error.
  for (const auto& c : cases) {
    auto mode = parse_browse_mode(c.mode);
    if (c.kind) {
      ASSERT_TRUE(mode.ok()) << c.mode;
      EXPECT_EQ(mode->kind, *c.kind) << c.mode;
      EXPECT_EQ(mode->tag, c.error_or_tag) << c.mode;
    } else {
      ASSERT_FALSE(mode.ok()) << c.mode;
      EXPECT_EQ(mode.error(), c.error_or_tag);
    }
  }
}

}  // namespace
}  // namespace shelvix
