#include <gtest/gtest.h>

#include "db/search.h"

namespace shelvix {
namespace {

using Strings = std::vector<std::string>;

// An author's name matches as shown, with the commas Calibre stores as "|".
const std::string kFree =
    "(b.title LIKE ? OR replace(a.name, '|', ',') LIKE ? OR a.sort LIKE ? OR s.name LIKE ? OR tg.name LIKE ? OR "
    "pub.name LIKE ? OR c.text LIKE ?)";
const std::string kAuthor = "(replace(a.name, '|', ',') LIKE ? OR a.sort LIKE ?)";

Strings times(int n, const std::string& s) { return Strings(static_cast<std::size_t>(n), s); }

struct QueryCase {
  const char* name;
  const char* query;
  Strings conditions;
  Strings params;
};

class SearchQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(SearchQuery, BuildsItsConditionAndParameters) {
  const auto& c = GetParam();
  SearchParams p;
  p.query = c.query;
  const SearchStatement s = build_search(p);
  EXPECT_EQ(s.conditions, c.conditions);
  EXPECT_EQ(s.params, c.params);
  EXPECT_EQ(s.order, "shelvix_sort_key(b.sort) ASC, b.id, bal.id");
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, SearchQuery,
    ::testing::Values(
        QueryCase{"tag", "tag:Fantasy", {"tg.name LIKE ?"}, {"%Fantasy%"}},
        QueryCase{"tag_value_trimmed", "tag:   Fantasy  ", {"tg.name LIKE ?"}, {"%Fantasy%"}},
        QueryCase{"title", "title:Dune", {"b.title LIKE ?"}, {"%Dune%"}},
        QueryCase{"only_first_colon_splits", "title:Dune: Messiah", {"b.title LIKE ?"}, {"%Dune: Messiah%"}},
        QueryCase{"series", "series:Dune", {"s.name LIKE ?"}, {"%Dune%"}},
        QueryCase{"comments", "comments:sand", {"c.text LIKE ?"}, {"%sand%"}},
        QueryCase{"publisher", "publisher:Tor", {"pub.name LIKE ?"}, {"%Tor%"}},
        QueryCase{"author", "author: Le Guin ", {kAuthor}, {"%Le Guin%", "%Le Guin%"}},
        QueryCase{"author_empty_still_adds", "author:", {kAuthor}, {"%%", "%%"}},
        QueryCase{"tag_empty_adds_nothing", "tag:", {}, {}},
        QueryCase{"title_blank_adds_nothing", "title:   ", {}, {}},
        QueryCase{"capital_prefix_is_free_text", "Tag:Fantasy", {kFree}, times(7, "%Tag:Fantasy%")},
        QueryCase{"blank_before_prefix_is_free_text", " tag:x", {kFree}, times(7, "% tag:x%")},
        QueryCase{"unknown_prefix_is_free_text", "isbn:978", {kFree}, times(7, "%isbn:978%")},
        QueryCase{"empty_prefix_is_free_text", ":x", {kFree}, times(7, "%:x%")},
        QueryCase{"free_text_keeps_blanks", " dune ", {kFree}, times(7, "% dune %")},
        QueryCase{"percent_keeps_its_meaning", "50%", {kFree}, times(7, "%50%%")},
        QueryCase{"empty_query_adds_nothing", "", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SearchFilters, FollowTheQueryInTheirOrderWithYearsUnwrapped) {
  SearchParams p;
  p.query = "tag:Epic";
  p.title = "T";
  p.author = "A";
  p.series = "S";
  p.tag = "G";
  p.publisher = "P";
  p.date_from = "1990";
  p.date_to = "1999";
  p.sort_descending = true;
  const SearchStatement s = build_search(p);
  EXPECT_EQ(s.conditions, (Strings{"tg.name LIKE ?", "b.title LIKE ?", kAuthor, "s.name LIKE ?", "tg.name LIKE ?",
                                   "pub.name LIKE ?", "strftime('%Y', b.pubdate) >= ?", "strftime('%Y', b.pubdate) <= ?"}));
  EXPECT_EQ(s.params, (Strings{"%Epic%", "%T%", "%A%", "%A%", "%S%", "%G%", "%P%", "1990", "1999"}));
  // Only the series filter orders by series.
  EXPECT_EQ(s.order, "shelvix_sort_key(s.name) DESC, b.series_index DESC, b.id, bal.id");
  const std::string sql = s.sql();
  EXPECT_NE(sql.find("\n         WHERE tg.name LIKE ? AND b.title LIKE ? AND "), std::string::npos);
  EXPECT_TRUE(sql.ends_with("\n         ORDER BY shelvix_sort_key(s.name) DESC, b.series_index DESC, b.id, bal.id")) << sql;
}

TEST(SearchParamsRead, TakesOnlyStringsAndBooleansOfAnObject) {
  struct Case {
    const char* json;
    const char* query;
    bool descending;
  } cases[] = {
      {R"({})", "", false},
      {R"([])", "", false},
      {R"(42)", "", false},
      {R"({"query":5,"sort_descending":1})", "", false},
      {R"({"query":" x ","sort_descending":true,"expand_tag":true})", " x ", true},
      {R"({"query":null,"sort_descending":"true"})", "", false},
  };
  for (const auto& c : cases) {
    const SearchParams p = read_search_params(Json::parse(c.json));
    EXPECT_EQ(p.query, c.query) << c.json;
    EXPECT_EQ(p.sort_descending, c.descending) << c.json;
    EXPECT_EQ(build_search(p).conditions.empty(), c.query[0] == '\0') << c.json;
  }
}

}  // namespace
}  // namespace shelvix
