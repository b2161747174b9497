/*
 * Checks library search from two sides. The first half compares what build_search makes of its
 * SearchParams, the condition texts, parameters and order, with strings written out here; it needs
 * no database. The second half makes one library for its suite and, for each case, runs
 * search_books beside a reference statement over the joined rows, expecting the same bytes. The
 * reference takes its conditions, parameters and order from build_search too, so the string tests
 * settle what a condition should say, and the comparison shows whether search_books reaches the
 * same books in the same order.
 */
#include <gtest/gtest.h>

#include "calibre_fixture.h"
#include "db/browse.h"
#include "db/memdb.h"
#include "db/search.h"
#include "temp_dir.h"

namespace shelvix {
namespace {

using Strings = std::vector<std::string>;

// An author's name matches as shown, with the commas Calibre stores as "|".
const std::string kFree =
    "(b.title LIKE ? OR replace(a.name, '|', ',') LIKE ? OR a.sort LIKE ? OR s.name LIKE ? OR tg.name LIKE ? OR "
    "pub.name LIKE ? OR c.text LIKE ?)";
// Two placeholders for one value, so an author test takes two entries in the parameters: "author:
// Le Guin " binds "%Le Guin%" twice.
const std::string kAuthor = "(replace(a.name, '|', ',') LIKE ? OR a.sort LIKE ?)";

// Free text binds the same pattern to each placeholder of kFree, which has seven; a column added
// to that condition changes the 7 in the cases below as well.
Strings times(int n, const std::string& s) { return Strings(static_cast<std::size_t>(n), s); }

// Each condition as one test over the book's joined rows.
Strings texts(const std::vector<SearchCondition>& conditions) {
  Strings out;
  for (const auto& c : conditions) out.push_back(joined_text(c));
  return out;
}

// One search text with the conditions and parameters it must give. The name ends up in the test's
// own name, so it must be unique in the list and hold just letters, digits and underscores.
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
  // The filters keep their defaults, so each condition in the statement comes from the query text.
  p.query = c.query;
  const SearchStatement s = build_search(p);
  EXPECT_EQ(texts(s.conditions), c.conditions);
  EXPECT_EQ(s.params, c.params);
  // The same for each case, "series:Dune" included: a series prefix in the query does not switch
  // the order to the series. The id comes last, so books with equal sort keys still have one fixed
  // order.
  EXPECT_EQ(s.order, "shelvix_sort_key(b.sort) ASC, b.id");
}

// A prefix counts when it starts the query in lower case, and the first colon ends it:
// "title:Dune: Messiah" searches titles for "Dune: Messiah". The value is trimmed, while free text
// keeps its blanks, so " tag:x" becomes "% tag:x%" seven times. An empty value adds no condition,
// except for the author, whose "%%" matches any name. A percent sign typed by the user stays a
// wildcard: "50%" becomes "%50%%".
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

// Sets the query and each filter at once, with a different value for each, so that a swapped pair
// shows. The tag is tested twice, by the prefix and by the filter, and both conditions must stay.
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
  EXPECT_EQ(texts(s.conditions), (Strings{"tg.name LIKE ?", "b.title LIKE ?", kAuthor, "s.name LIKE ?", "tg.name LIKE ?",
                                   "pub.name LIKE ?", "strftime('%Y', b.pubdate) >= ?", "strftime('%Y', b.pubdate) <= ?"}));
  // Eight conditions bind nine values, since the author takes two: ?1 is the query's tag, ?2 the
  // title, ?3 and ?4 the author, ?5 the series, ?6 the tag filter, ?7 the publisher, ?8 and ?9 the
  // years. The years are compared, not matched, so they carry no percent signs.
  EXPECT_EQ(s.params, (Strings{"%Epic%", "%T%", "%A%", "%A%", "%S%", "%G%", "%P%", "1990", "1999"}));
  // Only the series filter orders by series: the one the book is shown with.
  EXPECT_EQ(s.order, "shelvix_sort_key(series) DESC, b.series_index DESC, b.id");
  // Each value stays bound to its own test, wherever the test stands.
  const std::string sql = s.sql();
  // The two tag tests have the same text and differ by number alone, ?1 and ?6. The AND after ?1
  // asks that another test follow it directly.
  for (const char* test : {"b.title LIKE ?2", "(replace(a.name, '|', ',') LIKE ?3 OR a.sort LIKE ?4)", "s.name LIKE ?5",
                           "tg.name LIKE ?1 AND", "tg.name LIKE ?6", "pub.name LIKE ?7", "b.pubdate) <= ?9"}) {
    EXPECT_NE(sql.find(test), std::string::npos) << test << " in " << sql;
  }
  EXPECT_TRUE(sql.ends_with("\n         ORDER BY shelvix_sort_key(series) DESC, b.series_index DESC, b.id")) << sql;
}

// A value of the wrong type counts as absent and is no error: the number 5 as query gives "", and
// 1 or "true" as sort_descending gives false. Input that is no object gives the defaults.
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
    // Holds because no case sets a filter: the query alone decides whether there is a condition.
    EXPECT_EQ(build_search(p).conditions.empty(), c.query[0] == '\0') << c.json;
  }
}

// The search as one statement over every joined row of a book (its tags, publishers and
// comments joined like its authors and series): the books whose rows pass, each listed once as a
// drill-down lists it. The replies stay as that statement gives them, byte for byte.
std::string joined_search_sql(const SearchStatement& s) {
  // The author joins are inner, so a book without an author gives no row; the others are left
  // joins, so a book without tags stays with nulls. The rows multiply: two authors and three tags
  // make six rows, and a book passes if one of them meets every condition.
  std::string sql =
      "SELECT b.id FROM books b JOIN books_authors_link bal ON bal.book = b.id JOIN authors a ON a.id = bal.author "
      "LEFT JOIN books_series_link bsl ON bsl.book = b.id LEFT JOIN series s ON s.id = bsl.series "
      "LEFT JOIN books_tags_link btl ON btl.book = b.id LEFT JOIN tags tg ON tg.id = btl.tag "
      "LEFT JOIN books_publishers_link bpl ON bpl.book = b.id LEFT JOIN publishers pub ON pub.id = bpl.publisher "
      "LEFT JOIN comments c ON b.id = c.book ";
  for (std::size_t i = 0; i < s.conditions.size(); ++i) sql += (i ? " AND " : "WHERE ") + joined_text(s.conditions[i]);
  // IN takes a book once however many of its rows pass. The order stands outside, where the books
  // are listed.
  return browse_books_from(kCoverStampSql) + "WHERE b.id IN (" + sql + ") ORDER BY " + s.order;
}

struct SameCase {
  const char* name;
  const char* params;
};

class SearchAnswers : public ::testing::TestWithParam<SameCase> {
 protected:
  // Runs once for the suite and keeps the file's bytes, as the temporary folder's object ends with
  // this method. A book whose id divides by 105 loses its tags, publisher and comment together,
  // which tests the left joins with nothing to join.
  static void SetUpTestSuite() {
    testing::TempDir dir;
    const auto fx = testing::write_calibre_library(dir.path(), {.books = 2000, .folders = false});
    // Some books without tags, publisher or comment, and a comment and a tag of no book.
    testing::calibre_sql(fx.db, "DELETE FROM books_tags_link WHERE book % 7 = 0;"
                                "DELETE FROM books_publishers_link WHERE book % 5 = 0; DELETE FROM comments WHERE book % 3 = 0;"
                                "INSERT INTO comments(book, text) VALUES (99999, 'Kingdom');"
                                "INSERT INTO books_tags_link(book, tag) VALUES (99999, 1);");
    bytes_ = testing::read_file(fx.db);
  }
  static inline std::string bytes_;
};

TEST_P(SearchAnswers, AsTheStatementOverEveryJoinedRowOfABook) {
  auto db = open_metadata_bytes(bytes_);
  ASSERT_TRUE(db);
  const LibraryLocation location = LocalLibrary{"/lib"};
  const SearchParams p = read_search_params(Json::parse(GetParam().params));
  JsonOut ours;
  ASSERT_TRUE(search_books(db->get(), location, p, ours));

  const SearchStatement s = build_search(p);
  auto st = Statement::prepare(db->get(), joined_search_sql(s));
  ASSERT_TRUE(st);
  // The reference text has plain question marks, which SQLite numbers from left to right starting
  // at 1, so the parameters bind in list order.
  for (std::size_t i = 0; i < s.params.size(); ++i) ASSERT_TRUE(st->bind_text(static_cast<int>(i + 1), s.params[i]));
  JsonOut joined;
  ASSERT_TRUE(write_rows(joined, *st, kSearchHit, {&location}));
  // An empty JSON list is the two characters "[]", so a longer text means at least one hit.
  EXPECT_GT(joined.size(), 2u) << "a case that finds nothing shows little";
  EXPECT_EQ(ours.text(), joined.text());
}

// Each case must find something, so its values have to suit the generated library. In "f_n%y" the
// underscore stands for one character and the percent sign for any run: it matches "fantasy" with
// "a" and "tas".
INSTANTIATE_TEST_SUITE_P(
    Searches, SearchAnswers,
    ::testing::Values(
        SameCase{"everything", R"({})"}, SameCase{"tag", R"({"query":"tag:fantasy"})"},
        SameCase{"title", R"({"query":"title:kingdom"})"}, SameCase{"series", R"({"query":"series:iron"})"},
        SameCase{"comments", R"({"query":"comments:harbor"})"}, SameCase{"publisher", R"({"query":"publisher:or"})"},
        SameCase{"author", R"({"query":"author:zola"})"}, SameCase{"free_text", R"({"query":"kingdom"})"},
        SameCase{"free_text_in_tags_and_publishers", R"({"query":"o"})"},
        SameCase{"wildcards", R"({"query":"tag:f_n%y"})"},
        SameCase{"filters", R"({"title":"e","author":"a","series":"saga","sort_descending":true})"},
        SameCase{"years", R"({"query":"publisher:e","date_from":"1850","date_to":"1950"})"},
        // One tag must hold both, not one tag each.
        SameCase{"author_prefix_and_author_filter", R"({"query":"author:an","author":"e"})"},
        SameCase{"series_and_no_series", R"({"query":"series:a","series":"o"})"},
        SameCase{"tag_prefix_and_tag_filter", R"({"query":"tag:an","tag":"y"})"},
        SameCase{"free_text_with_tag_filter", R"({"query":"ro","tag":"y"})"},
        SameCase{"free_text_with_tag_and_publisher", R"({"query":"kingdom","tag":"e","publisher":"o"})"},
        SameCase{"free_text_with_comments", R"({"query":"comments:sky","publisher":"tor","tag":"a"})"},
        SameCase{"one_tag_whole", R"({"tag":" fantasy ","tag_exact":true})"},
        SameCase{"one_tag_whole_with_tag_prefix", R"({"query":"tag:ic","tag":"Epic","tag_exact":true,"author":"e"})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace shelvix
