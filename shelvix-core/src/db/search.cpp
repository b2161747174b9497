#include "db/search.h"

#include <algorithm>
#include <array>
#include <utility>

#include "db/browse.h"
#include "db/collation.h"
#include "db/text.h"

namespace shelvix {
namespace {

using Source = SearchSource;

// The rows of a book that tests on its authors and series read: each of its authors with each
// of its series (a book without a series has one row of NULLs for it).
constexpr std::array<std::pair<Source, std::string_view>, 2> kJoinedRows = {{
    {Source::Author, "\n         JOIN books_authors_link bal ON bal.book = b.id\n         JOIN authors a ON a.id = bal.author"},
    {Source::Series,
     "\n         LEFT JOIN books_series_link bsl ON bsl.book = b.id\n         LEFT JOIN series s ON s.id = bsl.series"},
}};

// An author's name matches as it is shown, with the commas Calibre stores as "|".
constexpr std::string_view kShownName = "replace(a.name, '|', ',')";

// How the rows a test reads are reached, when it reads more than the book itself: the few
// authors, series, tags or publishers that pass are found once (then their books by the
// links' indexes), never each row of the joins tested in turn. A row's author and series are
// one each; of a book's tags, publishers and comments any may pass, and tests that must pass
// on the same one are tried together on the book's rows joined (or a row of NULLs).
struct Lookup {
  Source source;
  std::array<std::string_view, 2> columns;  // what its tests name
  std::string_view passing;                 // "... IN (SELECT ... WHERE ", then the tests and ")"
  // The books of the passing series, which the joined series alone would not start from.
  std::string_view books = {};
  std::string_view left_joins = {};  // the book's rows, for several of a book's rows
};
constexpr std::array<Lookup, 5> kLookups = {{
    {Source::Author, {kShownName, "a.sort"}, "a.id IN (SELECT a.id FROM authors a WHERE "},
    {Source::Series, {"s.name"}, "s.id IN (SELECT s.id FROM series s WHERE ",
     "b.id IN (SELECT bsl.book FROM series s CROSS JOIN books_series_link bsl ON bsl.series = s.id WHERE "},
    {Source::Tags, {"tg.name"}, "b.id IN (SELECT btl.book FROM tags tg CROSS JOIN books_tags_link btl ON btl.tag = tg.id WHERE ",
     {}, " LEFT JOIN books_tags_link btl ON btl.book = b.id LEFT JOIN tags tg ON tg.id = btl.tag"},
    {Source::Publishers, {"pub.name"},
     "b.id IN (SELECT bpl.book FROM publishers pub CROSS JOIN books_publishers_link bpl ON bpl.publisher = pub.id WHERE ",
     {}, " LEFT JOIN books_publishers_link bpl ON bpl.book = b.id LEFT JOIN publishers pub ON pub.id = bpl.publisher"},
    {Source::Comments, {"c.text"}, "b.id IN (SELECT c.book FROM comments c WHERE ", {},
     " LEFT JOIN comments c ON b.id = c.book"},
}};

const Lookup* lookup(Source source) {
  for (const auto& l : kLookups) {
    if (l.source == source) return &l;
  }
  return nullptr;
}

// Several of a book's rows, of which any may pass.
bool several(Source source) {
  const Lookup* l = lookup(source);
  return l && !l->left_joins.empty();
}

unsigned bit(Source source) { return 1u << static_cast<unsigned>(source); }

SearchTest like_test(std::string_view column) {
  Source source = Source::Book;
  for (const auto& l : kLookups) {
    if (std::find(l.columns.begin(), l.columns.end(), column) != l.columns.end()) source = l.source;
  }
  return {std::string(column) + " LIKE ?", source};
}

std::string wildcards(std::string_view value) { return "%" + std::string(value) + "%"; }

void add_condition(SearchStatement& s, SearchCondition condition, std::string_view value) {
  for (std::size_t i = 0; i < condition.size(); ++i) s.params.push_back(wildcards(value));
  s.conditions.push_back(std::move(condition));
}

SearchCondition author_condition() { return {like_test(kShownName), like_test("a.sort")}; }

void add_query(SearchStatement& s, const std::string& query) {
  const auto colon = query.find(':');
  if (colon != std::string::npos) {
    const std::string_view prefix = std::string_view(query).substr(0, colon);
    const std::string_view value = trim_white_space(std::string_view(query).substr(colon + 1));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kColumns = {{
        {"tag", "tg.name"}, {"title", "b.title"}, {"series", "s.name"}, {"comments", "c.text"}, {"publisher", "pub.name"},
    }};
    for (const auto& [name, column] : kColumns) {
      if (prefix == name) return add_like_condition(s, column, value);
    }
    if (prefix == "author") return add_condition(s, author_condition(), value);
  }
  SearchCondition free_text;
  for (std::string_view column : {std::string_view("b.title"), kShownName, std::string_view("a.sort"),
                                  std::string_view("s.name"), std::string_view("tg.name"), std::string_view("pub.name"),
                                  std::string_view("c.text")}) {
    free_text.push_back(like_test(column));
  }
  add_condition(s, std::move(free_text), query);
}

// Each "?" of the text as "?<n>", counting on from `n`.
std::string numbered(std::string_view text, int& n) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '?') out += std::to_string(++n);
  }
  return out;
}

// Any of `parts`, in parentheses when there are several.
std::string any_of(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " OR ") + p;
  return parts.size() > 1 ? "(" + out + ")" : out;
}

// The book's tags, publishers and comments the condition reads, a bit each.
unsigned reads(const SearchCondition& condition) {
  unsigned out = 0;
  for (const auto& t : condition) {
    if (several(t.source)) out |= bit(t.source);
  }
  return out;
}

// A condition whose tags, publishers and comments no other condition reads: each holds for the
// book when one of them passes, whatever the others hold.
std::string looked_up(const SearchCondition& condition) {
  std::vector<std::string> parts;
  unsigned placed = 0;
  for (const auto& t : condition) {
    if (t.source == Source::Book) {
      parts.push_back(t.sql);
      continue;
    }
    if (placed & bit(t.source)) continue;
    placed |= bit(t.source);
    std::vector<std::string> same;
    for (const auto& u : condition) {
      if (u.source == t.source) same.push_back(u.sql);
    }
    const Lookup& l = *lookup(t.source);
    const std::string tests = any_of(same) + ")";
    parts.push_back(l.books.empty() ? std::string(l.passing) + tests
                                    : "(" + std::string(l.passing) + tests + " AND " + std::string(l.books) + tests + ")");
  }
  return any_of(parts);
}

// The joins of kJoinedRows that the conditions' tests read.
std::string joined_rows(const std::vector<SearchCondition>& conditions) {
  std::string out;
  for (const auto& [source, join] : kJoinedRows) {
    for (const auto& condition : conditions) {
      if (std::any_of(condition.begin(), condition.end(), [&](const SearchTest& t) { return t.source == source; })) {
        out += join;
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::string joined_text(const SearchCondition& condition) {
  std::vector<std::string> parts;
  for (const auto& t : condition) parts.push_back(t.sql);
  return any_of(parts);
}

SearchParams read_search_params(const Json& params) {
  SearchParams p;
  p.query = json_text(params, "query");
  p.title = json_text(params, "title");
  p.author = json_text(params, "author");
  p.series = json_text(params, "series");
  p.tag = json_text(params, "tag");
  p.publisher = json_text(params, "publisher");
  p.date_from = json_text(params, "date_from");
  p.date_to = json_text(params, "date_to");
  if (params.is_object()) {
    auto it = params.find("sort_descending");
    if (it != params.end() && it->is_boolean()) p.sort_descending = it->get<bool>();
    it = params.find("tag_exact");
    p.tag_exact = it != params.end() && it->is_boolean() && it->get<bool>();
  }
  return p;
}

void add_like_condition(SearchStatement& s, std::string_view column, std::string_view value) {
  if (value.empty()) return;
  add_condition(s, {like_test(column)}, value);
}

// A tag's own books: its name compared whole as the tag lookup of the browse lists compares it,
// so that "_" and "%" are letters like any other.
void add_exact_tag_condition(SearchStatement& s, std::string_view name) {
  if (name.empty()) return;
  s.conditions.push_back({{"tg.name = ? COLLATE NOCASE", Source::Tags}});
  s.params.emplace_back(trim_white_space(name));
}

SearchStatement build_search(const SearchParams& p) {
  SearchStatement s;
  if (!p.query.empty()) add_query(s, p.query);
  add_like_condition(s, "b.title", p.title);
  if (!p.author.empty()) add_condition(s, author_condition(), p.author);
  add_like_condition(s, "s.name", p.series);
  if (p.tag_exact) {
    add_exact_tag_condition(s, p.tag);
  } else {
    add_like_condition(s, "tg.name", p.tag);
  }
  add_like_condition(s, "pub.name", p.publisher);
  // Years compare as text, not wrapped in wildcards.
  if (!p.date_from.empty()) {
    s.conditions.push_back({{"strftime('%Y', b.pubdate) >= ?"}});
    s.params.push_back(p.date_from);
  }
  if (!p.date_to.empty()) {
    s.conditions.push_back({{"strftime('%Y', b.pubdate) <= ?"}});
    s.params.push_back(p.date_to);
  }
  const std::string dir = p.sort_descending ? " DESC" : " ASC";
  // By the series a book is shown with; ties by book.
  s.order = (p.series.empty() ? sort_key_sql("b.sort") + dir : sort_key_sql("series") + dir + ", b.series_index" + dir) +
            ", b.id";
  return s;
}

std::string SearchStatement::sql(std::string_view cover_stamp) const {
  // The placeholders numbered first: the tests may move.
  int n = 0;
  std::vector<SearchCondition> tests = conditions;
  unsigned seen = 0, shared = 0;
  for (auto& condition : tests) {
    for (auto& t : condition) t.sql = numbered(t.sql, n);
    shared |= seen & reads(condition);
    seen |= reads(condition);
  }
  std::vector<std::string> where;
  if (!shared) {
    for (const auto& condition : tests) where.push_back(looked_up(condition));
  } else {
    // Conditions that read the same tags, publishers or comments must pass on the same rows:
    // they are tried together on the book's rows, as the joins would.
    std::string joins, together;
    for (const auto& l : kLookups) {
      if (seen & bit(l.source)) joins += l.left_joins;
    }
    std::size_t at = 0;  // where the conditions tried together stand
    for (const auto& condition : tests) {
      if (!reads(condition)) {
        where.push_back(looked_up(condition));
        continue;
      }
      if (together.empty()) at = where.size();
      together += (together.empty() ? "" : " AND ") + joined_text(condition);
    }
    where.insert(where.begin() + static_cast<std::ptrdiff_t>(at),
                 "EXISTS (SELECT 1 FROM (SELECT 1)" + joins + " WHERE " + together + ")");
  }
  // A book without an author is never listed. Tests on its authors or series pass on one of
  // its rows joined (the books of those rows are found once, then listed); the others on the
  // book itself.
  std::string sql = browse_books_from(cover_stamp) + "WHERE fa.id IS NOT NULL";
  if (const std::string joins = joined_rows(conditions); !joins.empty()) {
    std::string found = "SELECT b.id\n         FROM books b" + joins;
    for (std::size_t i = 0; i < where.size(); ++i) found += (i ? " AND " : "\n         WHERE ") + where[i];
    sql += " AND b.id IN (" + found + ")";
  } else {
    for (const auto& w : where) sql += " AND " + w;
  }
  return sql + "\n         ORDER BY " + order;
}

Status search_books(sqlite3* db, const LibraryLocation& location, const SearchParams& p, JsonOut& out) {
  const SearchStatement s = build_search(p);
  auto st = Statement::prepare(db, s.sql(cover_stamp_sql(db)));
  if (!st) return fail(std::move(st.error()));
  for (std::size_t i = 0; i < s.params.size(); ++i) {
    if (auto r = st->bind_text(static_cast<int>(i + 1), s.params[i]); !r) return r;
  }
  return write_rows(out, *st, kSearchHit, {&location});
}

}  // namespace shelvix
