#include "db/search.h"

#include <array>

#include "db/collation.h"
#include "db/text.h"

namespace shelvix {
namespace {

constexpr std::string_view kSearchColumns =
    "SELECT DISTINCT b.id, b.title, a.name, b.path, s.name, b.series_index,\n"
    "                (SELECT GROUP_CONCAT(t2.name, ', ') FROM books_tags_link btl2 JOIN tags t2 ON t2.id = btl2.tag WHERE btl2.book = b.id) AS tags,\n"
    "                a.sort AS author_sort,\n"
    "                b.timestamp,\n"
    "                ";
constexpr std::string_view kSearchFrom =
    "\n"
    "         FROM books b\n"
    "         JOIN books_authors_link bal ON bal.book = b.id\n"
    "         JOIN authors a ON a.id = bal.author\n"
    "         LEFT JOIN books_series_link bsl ON bsl.book = b.id\n"
    "         LEFT JOIN series s ON s.id = bsl.series\n"
    "         LEFT JOIN books_tags_link btl ON btl.book = b.id\n"
    "         LEFT JOIN tags tg ON tg.id = btl.tag\n"
    "         LEFT JOIN books_publishers_link bpl ON bpl.book = b.id\n"
    "         LEFT JOIN publishers pub ON pub.id = bpl.publisher\n"
    "         LEFT JOIN comments c ON b.id = c.book\n"
    "         ";

// An author's name matches as it is shown, with the commas Calibre stores as "|".
constexpr std::string_view kFreeText =
    "(b.title LIKE ? OR replace(a.name, '|', ',') LIKE ? OR a.sort LIKE ? OR s.name LIKE ? OR tg.name LIKE ? OR "
    "pub.name LIKE ? OR c.text LIKE ?)";
constexpr std::string_view kAuthorCondition = "(replace(a.name, '|', ',') LIKE ? OR a.sort LIKE ?)";

std::string wildcards(std::string_view value) { return "%" + std::string(value) + "%"; }

void add_condition(SearchStatement& s, std::string_view condition, std::string_view value, int times) {
  s.conditions.emplace_back(condition);
  for (int i = 0; i < times; ++i) s.params.push_back(wildcards(value));
}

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
    if (prefix == "author") return add_condition(s, kAuthorCondition, value, 2);
  }
  add_condition(s, kFreeText, query, 7);
}

}  // namespace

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
  }
  return p;
}

void add_like_condition(SearchStatement& s, std::string_view column, std::string_view value) {
  if (value.empty()) return;
  add_condition(s, std::string(column) + " LIKE ?", value, 1);
}

SearchStatement build_search(const SearchParams& p) {
  SearchStatement s;
  if (!p.query.empty()) add_query(s, p.query);
  add_like_condition(s, "b.title", p.title);
  if (!p.author.empty()) add_condition(s, kAuthorCondition, p.author, 2);
  add_like_condition(s, "s.name", p.series);
  add_like_condition(s, "tg.name", p.tag);
  add_like_condition(s, "pub.name", p.publisher);
  // Years compare as text, not wrapped in wildcards.
  if (!p.date_from.empty()) {
    s.conditions.emplace_back("strftime('%Y', b.pubdate) >= ?");
    s.params.push_back(p.date_from);
  }
  if (!p.date_to.empty()) {
    s.conditions.emplace_back("strftime('%Y', b.pubdate) <= ?");
    s.params.push_back(p.date_to);
  }
  const std::string dir = p.sort_descending ? " DESC" : " ASC";
  // Ties by book, and a book's rows in the order of its authors.
  s.order = (p.series.empty() ? sort_key_sql("b.sort") + dir : sort_key_sql("s.name") + dir + ", b.series_index" + dir) +
            ", b.id, bal.id";
  return s;
}

std::string SearchStatement::sql(std::string_view cover_stamp) const {
  std::string sql = std::string(kSearchColumns) + std::string(cover_stamp) + std::string(kSearchFrom);
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : "WHERE ") + conditions[i];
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
