/*
 * Builds a Calibre library on disk from a seed and plays the programs that write to it while a
 * test reads. write_calibre_library draws book after book from one Rng, writes its files, then its
 * rows, and returns the books for comparison. Db opens the connections and registers the collation
 * and functions that the schema and triggers call. LandingCommit runs SQL on its own thread; the
 * two hook classes start such commits from inside a database read and join them before their
 * outcome is told. The rest keeps a change uncommitted, damages a table's page or lists rows as
 * text.
 */
#include "calibre_fixture.h"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/db_header.h"
#include "lab_writer.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace shelvix::testing {
namespace {

// Calibre's schema. NOT NULL is left off the value columns so that tests can store the NULLs
// a damaged or foreign file holds; the collation of books_title_pyidx is registered only here.
constexpr const char* kSchema = R"sql(
CREATE TABLE authors ( id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE, sort TEXT COLLATE NOCASE,
                       link TEXT NOT NULL DEFAULT "", UNIQUE(name));
CREATE TABLE books ( id INTEGER PRIMARY KEY AUTOINCREMENT,
                     title TEXT DEFAULT 'Unknown' COLLATE NOCASE,
                     sort TEXT COLLATE NOCASE,
                     timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
                     pubdate TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
                     series_index REAL DEFAULT 1.0,
                     author_sort TEXT COLLATE NOCASE,
                     isbn TEXT DEFAULT "" COLLATE NOCASE,
                     lccn TEXT DEFAULT "" COLLATE NOCASE,
                     path TEXT DEFAULT "",
                     flags INTEGER NOT NULL DEFAULT 1,
                     uuid TEXT,
                     has_cover BOOL DEFAULT 0,
                     last_modified TIMESTAMP NOT NULL DEFAULT "2000-01-01 00:00:00+00:00");
CREATE TABLE books_authors_link ( id INTEGER PRIMARY KEY, book INTEGER NOT NULL, author INTEGER NOT NULL,
                                  UNIQUE(book, author));
CREATE TABLE books_languages_link ( id INTEGER PRIMARY KEY, book INTEGER NOT NULL, lang_code INTEGER NOT NULL,
                                    item_order INTEGER NOT NULL DEFAULT 0, UNIQUE(book, lang_code));
CREATE TABLE books_publishers_link ( id INTEGER PRIMARY KEY, book INTEGER NOT NULL, publisher INTEGER NOT NULL,
                                     UNIQUE(book));
CREATE TABLE books_ratings_link ( id INTEGER PRIMARY KEY, book INTEGER NOT NULL, rating INTEGER NOT NULL,
                                  UNIQUE(book, rating));
CREATE TABLE books_series_link ( id INTEGER PRIMARY KEY, book INTEGER NOT NULL, series INTEGER NOT NULL,
                                 UNIQUE(book));
CREATE TABLE books_tags_link ( id INTEGER PRIMARY KEY, book INTEGER NOT NULL, tag INTEGER NOT NULL,
                               UNIQUE(book, tag));
CREATE TABLE comments ( id INTEGER PRIMARY KEY, book INTEGER NOT NULL, text TEXT COLLATE NOCASE, UNIQUE(book));
CREATE TABLE data ( id INTEGER PRIMARY KEY, book INTEGER NOT NULL, format TEXT NOT NULL COLLATE NOCASE,
                    uncompressed_size INTEGER NOT NULL, name TEXT NOT NULL, UNIQUE(book, format));
CREATE TABLE identifiers ( id INTEGER PRIMARY KEY, book INTEGER NOT NULL, type TEXT NOT NULL DEFAULT "isbn" COLLATE NOCASE,
                           val TEXT NOT NULL COLLATE NOCASE, UNIQUE(book, type));
CREATE TABLE languages ( id INTEGER PRIMARY KEY, lang_code TEXT NOT NULL COLLATE NOCASE, UNIQUE(lang_code));
CREATE TABLE publishers ( id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE, sort TEXT COLLATE NOCASE, UNIQUE(name));
CREATE TABLE ratings ( id INTEGER PRIMARY KEY, rating INTEGER CHECK(rating > -1 AND rating < 11), UNIQUE (rating));
CREATE TABLE series ( id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE, sort TEXT COLLATE NOCASE, UNIQUE (name));
CREATE TABLE tags ( id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE, UNIQUE (name));
CREATE INDEX authors_idx ON books (author_sort COLLATE NOCASE);
CREATE INDEX books_idx ON books (sort COLLATE NOCASE);
CREATE INDEX books_title_pyidx ON books (title COLLATE PYNOCASE);
CREATE INDEX books_authors_link_aidx ON books_authors_link (author);
CREATE INDEX books_authors_link_bidx ON books_authors_link (book);
CREATE INDEX books_series_link_aidx ON books_series_link (series);
CREATE INDEX books_tags_link_aidx ON books_tags_link (tag);
CREATE INDEX books_tags_link_bidx ON books_tags_link (book);
CREATE INDEX comments_idx ON comments (book);
CREATE INDEX data_idx ON data (book);
CREATE INDEX series_idx ON series (name COLLATE NOCASE);
CREATE INDEX tags_idx ON tags (name COLLATE NOCASE);
)sql";

// Added after the rows, as Calibre has them: they call functions only Calibre defines.
constexpr const char* kTriggersAndViews = R"sql(
CREATE TRIGGER books_insert_trg AFTER INSERT ON books
BEGIN UPDATE books SET sort=title_sort(NEW.title),uuid=uuid4() WHERE id=NEW.id; END;
CREATE TRIGGER books_update_trg AFTER UPDATE ON books
BEGIN UPDATE books SET sort=title_sort(NEW.title) WHERE id=NEW.id AND OLD.title <> NEW.title; END;
CREATE VIEW meta AS SELECT id, title,
  (SELECT sortconcat(bal.id, name) FROM books_authors_link AS bal JOIN authors ON(author = authors.id) WHERE book = books.id) authors,
  timestamp, pubdate, series_index, sort, author_sort FROM books;
)sql";

// A hex escape swallows the hex digits after it, so a literal is split where a letter from a to f
// follows, as in "Stanis\xC5\x82" "aw". The size is given by hand: dropping a name without
// lowering 32 leaves an empty string at the end.
constexpr std::array<std::string_view, 32> kFirstNames = {
    "Anna", "\xC3\x89mile", "Zo\xC3\xAB", "Jean-Luc", "Ng\xC5\xA9g\xC4\xA9", "S\xC3\xB8ren", "Jos\xC3\xA9", "Chlo\xC3\xA9",
    "Bj\xC3\xB6rn", "Mary", "John", "Ursula K.", "Terry", "Isaac", "Frank", "Octavia", "Neil", "Iain M.", "Ann", "Lois",
    "Kazuo", "Haruki", "Chimamanda", "Olga", "Stanis\xC5\x82" "aw", "Fyodor", "Leo", "Agatha", "Arthur C.",
    "Robert \"Bob\"", "Karel", "\xE6\x9D\x91\xE4\xB8\x8A"};
constexpr std::array<std::string_view, 32> kLastNames = {
    "Austen", "Zola", "O'Brien", "D'Arcy", "Le Guin", "Pratchett", "Asimov", "Herbert", "Butler", "Gaiman", "Banks",
    "Leckie", "Bujold", "Ishiguro", "Murakami", "Adichie", "Tokarczuk", "Lem", "Dostoyevsky", "Tolstoy", "Christie",
    "Clarke", "Kierkegaard", "Saramago", "\xC4\x8C" "apek", "M\xC3\xBCller", "wa Thiong'o", "von Tr\xC3\xB6" "del",
    "Smith & Sons", "Nakamura", "Brontë", "Ó Súilleabháin"};
constexpr std::array<std::string_view, 24> kAdjectives = {
    "Silent", "Broken", "Last", "Hidden", "Crimson", "Endless", "Forgotten", "Iron", "Glass", "Burning", "Quiet",
    "Wandering", "Dark", "Golden", "Hollow", "Lonely", "Sleeping", "Lost", "Bright", "Wild", "Secret", "Fallen",
    "Sacred", "Northern"};
constexpr std::array<std::string_view, 24> kNouns = {
    "Kingdom", "River", "Star", "Garden", "Machine", "City", "Winter", "Empire", "Forest", "Tower", "Ocean", "Mirror",
    "Storm", "Library", "Dragon", "Engine", "Harbor", "Crown", "Island", "Road", "Moon", "Archive", "Song", "Voyage"};
// Titles that make quoting, escaping and LIKE matter.
constexpr std::array<std::string_view, 20> kAwkwardTitles = {
    "Don't Panic", "\"Quoted\" Words", "$(echo pwned)", "`uname -a`", "Semi; colon && more", "Pipe | Dream",
    "Back\\slash", "Star * Gazer?", "100% Pure_Chance", "<b>Bold</b> & Co", "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e",
    "\xE6\x9D\xB1\xE4\xBA\xAC\xE7\x89\xA9\xE8\xAA\x9E", "Reading \xF0\x9F\x93\x9A Emoji", "It's a 'Test'",
    "Dollar $HOME", "Tab\there", "Line\nBreak", "  Leading Blanks", "Trailing Dots...", "Colon: Subtitle: More"};
// No two tags differ only in case: tags.name is unique and NOCASE, so such a pair would share one
// row, and a book holding both would break UNIQUE(book, tag).
constexpr std::array<std::string_view, 40> kTags = {
    "Fantasy", "Science Fiction", "Urban Fantasy", "Sci-Fi", "Epic", "Mystery", "Romance", "History", "Biography",
    "Poetry", "Horror", "Thriller", "Classics", "Young Adult", "Humor", "Essays", "\xC3\x89" "pop\xC3\xA9" "e",
    "Kinder- & Jugendbuch", "Hello, World", "to-read", "C++", "50% off", "under_score", "Short Stories", "Drama",
    "Philosophy", "Travel", "Cooking", "Art", "Music", "Science", "Nature", "Politics", "Religion", "Children",
    "Graphic Novel", "Adventure", "War", "Crime", "\xE5\xB0\x8F\xE8\xAA\xAC"};
constexpr std::array<std::string_view, 12> kPublishers = {
    "Tor", "Penguin Random House", "O'Reilly", "Gallimard", "Suhrkamp", "Hachette", "Orbit", "Gollancz",
    "Baen \"Books\"", "\xE6\x96\xB0\xE6\xBD\xAE\xE7\xA4\xBE", "Simon & Schuster", "Faber; and Faber"};
// The position counts: each code is stored under its index plus one, so eng is 1 and jpn is 4.
constexpr std::array<std::string_view, 4> kLanguages = {"eng", "fra", "deu", "jpn"};

// SplitMix64: the same values on every platform for a seed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  // Steps the state by a constant and returns a scrambled copy of it. Unsigned arithmetic wraps
  // around by definition, so the overflow is part of the method.
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must not be 0, as the remainder would be undefined.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Takes one draw whatever the answer: chance(0) is false and chance(100) is true, yet both move
  // the sequence on.
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <class T, std::size_t N>
  std::string_view pick(const std::array<T, N>& a) {
    return a[below(N)];
  }

 private:
  std::uint64_t s_;
};

// Owns one connection and closes it at the end of its scope, so a copy would close the same handle
// twice. CalibreWriter takes the handle out and leaves null, which sqlite3_close accepts.
struct Db {
  sqlite3* db = nullptr;
  explicit Db(const fs::path& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path.string());
    // Must come before the first statement: creating the PYNOCASE index, or changing a title it
    // covers, fails on a connection without the collation.
    register_calibre_functions(db);
  }
  // sqlite3_close refuses while a prepared statement is open, so Insert objects have to be
  // declared after their Db and thus go first.
  ~Db() { sqlite3_close(db); }
  // Runs the statements in order and stops at the first that fails. What was committed before it
  // stays, and an open transaction is rolled back when the connection closes.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error("fixture sql: " + msg);
    }
  }
};

// An INSERT prepared once and run many times. Values are bound by chained calls in the order of
// the question marks, so integer(5).text("x").run() fills parameters 1 and 2 and readies the
// statement for the next row.
class Insert {
 public:
  Insert(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~Insert() { sqlite3_finalize(st_); }
  Insert& text(std::string_view v) {
    // SQLite numbers parameters from 1, so i_ is raised before use. SQLITE_TRANSIENT makes SQLite
    // copy the text, which therefore need not outlive the call.
    sqlite3_bind_text(st_, ++i_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Insert& text_or_null(const std::optional<std::string>& v) { return v ? text(*v) : null(); }
  Insert& integer(std::int64_t v) {
    sqlite3_bind_int64(st_, ++i_, v);
    return *this;
  }
  Insert& real(std::optional<double> v) {
    if (!v) return null();
    sqlite3_bind_double(st_, ++i_, *v);
    return *this;
  }
  Insert& null() {
    sqlite3_bind_null(st_, ++i_);
    return *this;
  }
  void run() {
    // An INSERT OR IGNORE that skips its row also ends in SQLITE_DONE, so an ignored duplicate
    // does not throw.
    if (sqlite3_step(st_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    // A stepped statement takes new values only after a reset. The reset keeps the old bindings,
    // so they are cleared too: a forgotten value becomes NULL instead of the last row's.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    i_ = 0;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int i_ = 0;
};

// Gives each index its own name, which matters because authors are found again by name. The first
// name changes with every step, the last name with every 32nd: 33 is "Émile Zola". From 1024 on an
// initial joins in ("Anna A. Austen"), and from 26624 a number as well ("Anna Z. 2 Austen").
std::string author_name(std::size_t i) {
  constexpr std::size_t kF = kFirstNames.size(), kL = kLastNames.size();
  std::string name(kFirstNames[i % kF]);
  if (const std::size_t round = i / (kF * kL)) name += " " + std::string(1, static_cast<char>('A' + (round - 1) % 26)) + ".";
  if (const std::size_t more = i / (kF * kL * 26)) name += " " + std::to_string(more + 1);
  return name + " " + std::string(kLastNames[(i / kF) % kL]);
}

// "Last, First" from the name made by author_name.
std::string author_sort_of(std::size_t i) {
  constexpr std::size_t kF = kFirstNames.size(), kL = kLastNames.size();
  const std::string full = author_name(i);
  const std::string last(kLastNames[(i / kF) % kL]);
  // Cuts the last name and the space before it off the end, so an initial or number stays with the
  // first name: 1024 gives "Austen, Anna A.".
  return last + ", " + full.substr(0, full.size() - last.size() - 1);
}

// Moves a leading article to the end: "The Silent River" becomes "Silent River, The". The match
// includes the space, so "Another" stays as it is. The SQL function of the same name, registered
// below, returns its argument unchanged.
std::string title_sort(const std::string& title) {
  for (std::string_view article : {"The ", "A ", "An "}) {
    if (title.starts_with(article)) return title.substr(article.size()) + ", " + std::string(article.substr(0, article.size() - 1));
  }
  return title;
}

// Calibre's ascii_filename, for the accents the name lists hold: anything else becomes "_".
std::string ascii_filename(std::string_view s) {
  // An accent added to the name lists needs an entry here, or it turns into an underscore in
  // paths.
  static constexpr std::array<std::pair<std::string_view, char>, 16> kFold = {{
      {"\xC3\x89", 'E'}, {"\xC3\xA9", 'e'}, {"\xC3\xAB", 'e'}, {"\xC3\xA8", 'e'}, {"\xC5\xA9", 'u'}, {"\xC4\xA9", 'i'},
      {"\xC3\xB8", 'o'}, {"\xC3\xB6", 'o'}, {"\xC5\x82", 'l'}, {"\xC4\x8C", 'C'}, {"\xC3\xBC", 'u'}, {"\xC3\xBB", 'u'},
      {"\xC3\x93", 'O'}, {"\xC3\xBA", 'u'}, {"\xC3\xA1", 'a'}, {"\xC3\xA0", 'a'},
  }};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c < 0x20 || std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) ? '_' : static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte tells the length, and the whole sequence yields one character: "Crème" gives
    // "Creme", four Japanese characters give "____". The result is plain ASCII, so name_files can
    // cut it at a byte count without splitting a character.
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char folded = '_';
    for (const auto& [from, to] : kFold) {
      if (s.substr(i, len) == from) folded = to;
    }
    out += folded;
    i += len;
  }
  return out;
}

// Calibre's construct_path_name and construct_file_name (PATH_LIMIT 100).
void name_files(FixtureBook& b) {
  // The id keeps books with the same author and title in separate folders. Book 7, "Silent River
  // 7" by Anna Austen, gets the path "Anna Austen/Silent River 7 (7)" and the file name "Silent
  // River 7 - Anna Austen".
  const std::string id = " (" + std::to_string(b.id) + ")";
  // A longer id leaves less room: " (7)" has 4 characters and gives 100 - 2 - 2 = 96, " (200000)"
  // has 9 and gives 100 - 4 - 2 = 94.
  const std::size_t limit = 100 - id.size() / 2 - 2;
  std::string author = ascii_filename(b.authors.front()).substr(0, limit);
  while (!author.empty() && (author.back() == ' ' || author.back() == '.')) author.pop_back();
  if (author.empty()) author = "Unknown";
  // Leading blanks go before the cut, so they use up none of the room. A title of blanks alone
  // finds no position and ends as "Unknown".
  const auto first = b.title.find_first_not_of(' ');
  std::string title = ascii_filename(first == std::string::npos ? "" : b.title.substr(first)).substr(0, limit);
  while (!title.empty() && title.back() == ' ') title.pop_back();
  if (title.empty()) title = "Unknown";
  b.path = author + "/" + title + id;
  b.file_name = title + " - " + author;
}

// Half the draws reach the default, where the id sets the title apart; the other five kinds take a
// tenth each and can repeat between books. Three of them begin with an article for title_sort to
// move.
std::string title_for(Rng& rng, std::int64_t id) {
  switch (rng.below(10)) {
    case 0: return std::string(rng.pick(kAwkwardTitles));
    case 1: return "The " + std::string(rng.pick(kAdjectives)) + " " + std::string(rng.pick(kNouns));
    case 2: return "A " + std::string(rng.pick(kNouns)) + "'s " + std::string(rng.pick(kNouns));
    case 3: return std::string(rng.pick(kNouns)) + " of the " + std::string(rng.pick(kAdjectives)) + " " + std::string(rng.pick(kNouns));
    case 4: return "An " + std::string(rng.pick(kAdjectives)) + " Night, Volume " + std::to_string(id % 7 + 1);
    default: return std::string(rng.pick(kAdjectives)) + " " + std::string(rng.pick(kNouns)) + " " + std::to_string(id);
  }
}

// Reads the title and the first author, so both must be set before the call. Zero to five
// paragraphs follow the opening one.
std::string comment_for(Rng& rng, const FixtureBook& b) {
  std::string html = "<div><p>A tale of the <b>" + std::string(rng.pick(kAdjectives)) + "</b> " +
                     std::string(rng.pick(kNouns)) + " &amp; what came after.</p>";
  const std::size_t paragraphs = rng.below(6);
  for (std::size_t i = 0; i < paragraphs; ++i) {
    html += "<p class=\"description\">&quot;" + b.title + "&quot; &lt;" + std::to_string(i) +
            "&gt; it&#39;s&nbsp;told by " + b.authors.front() + ".<br/>" + std::string(rng.pick(kNouns)) + " and " +
            std::string(rng.pick(kNouns)) + " under the " + std::string(rng.pick(kAdjectives)) + " sky.</p>";
  }
  return html + "</div>";
}

// Years run from from_year to from_year + years - 1, so 2010 and 15 end in 2024. Days stop at 28
// to be valid in February too.
std::string date_time(Rng& rng, int from_year, int years, bool fraction) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", from_year + static_cast<int>(rng.below(years)),
                1 + static_cast<int>(rng.below(12)), 1 + static_cast<int>(rng.below(28)), static_cast<int>(rng.below(24)),
                static_cast<int>(rng.below(60)), static_cast<int>(rng.below(60)));
  std::string out = buf;
  if (fraction) {
    std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(rng.below(1000000)));
    out += buf;
  }
  return out + "+00:00";
}

// Invents a book without touching disk or database. The sequence of draws decides what a seed
// yields, so an added draw changes the later books too. author_pool must be at least 3, or the
// search for three distinct authors would not end; series_counts needs an entry per series and
// carries the numbering from book to book.
FixtureBook generate_book(Rng& rng, std::int64_t id, std::size_t author_pool, std::size_t series_pool,
                          std::vector<int>& series_counts) {
  FixtureBook b;
  b.id = id;
  b.title = title_for(rng, id);
  b.sort = title_sort(b.title);
  // The second chance is drawn only when the first fails: 85 in 100 books have one author, three
  // quarters of the other 15 have two, and just under 4 have three.
  const std::size_t n_authors = rng.chance(85) ? 1 : rng.chance(75) ? 2 : 3;
  std::set<std::size_t> chosen;
  std::string author_sort;
  while (chosen.size() < n_authors) {
    const std::size_t a = rng.below(author_pool);
    // The same author twice would break UNIQUE(book, author), so a repeated index is drawn again.
    if (!chosen.insert(a).second) continue;
    b.authors.push_back(author_name(a));
    b.author_sorts.push_back(author_sort_of(a));
    author_sort += (author_sort.empty() ? "" : " & ") + b.author_sorts.back();
  }
  if (!rng.chance(1)) b.author_sort = std::move(author_sort);
  if (rng.chance(40)) {
    const std::size_t s = rng.below(series_pool);
    const int n = ++series_counts[s];
    // The name must belong to one s alone, since books are linked to their series by name. 25
    // gives "Broken River Saga"; from 576 on the 24 * 24 pairs start over and the number tells
    // them apart, as in "Silent Kingdom 576 Saga".
    b.series = std::string(kAdjectives[s % kAdjectives.size()]) + " " + std::string(kNouns[(s / kAdjectives.size()) % kNouns.size()]) +
               (s >= kAdjectives.size() * kNouns.size() ? " " + std::to_string(s) : "") + " Saga";
    // Fractional indexes, the 1.1 that no float holds, and the odd NULL.
    b.series_index = rng.chance(10) ? n + 0.5 : rng.chance(3) ? 1.1 : static_cast<double>(n);
    if (rng.chance(2)) b.series_index.reset();
  } else {
    b.series_index = 1.0;
  }
  const std::size_t n_tags = rng.below(5);
  // The set drops repeated picks and leaves the tags in byte order.
  std::set<std::string_view> tags;
  while (tags.size() < n_tags) tags.insert(rng.pick(kTags));
  b.tags.assign(tags.begin(), tags.end());
  if (rng.chance(85)) b.publisher = std::string(rng.pick(kPublishers));
  if (rng.chance(75)) b.comment = comment_for(rng, b);
  // The sum lies between 1000000000 and 9999999999, so the result has 13 digits throughout.
  if (rng.chance(60)) b.isbn = "978" + std::to_string(1000000000 + rng.below(9000000000ull));
  b.timestamp = date_time(rng, 2010, 15, true);
  const std::size_t when = rng.below(10);
  // Eight in ten get a drawn date and one the fixed date below; for the last one no date is set.
  if (when < 8) {
    b.pubdate = date_time(rng, 1800, 225, false);
  } else if (when == 8) {
    b.pubdate = "0101-01-01 00:00:00+00:00";  // Calibre's "undefined"
  }
  name_files(b);
  return b;
}

}  // namespace

// Gives a connection what the schema and triggers call. Since title_sort returns its argument and
// uuid4 a fixed text, a book inserted once the triggers exist gets its title as sort and "uuid" as
// uuid. The view meta also calls sortconcat, which is not registered here.
void register_calibre_functions(sqlite3* db) {
  // Compares the shared length without regard to ASCII case; if that is equal, the shorter text
  // comes first: "ab" against "ABC" gives 2 - 3 = -1. SQLite passes the lengths because the texts
  // need not end in a zero byte.
  auto nocase = [](void*, int n1, const void* a, int n2, const void* b) {
    const int c = sqlite3_strnicmp(static_cast<const char*>(a), static_cast<const char*>(b), std::min(n1, n2));
    return c ? c : n1 - n2;
  };
  sqlite3_create_collation(db, "PYNOCASE", SQLITE_UTF8, nullptr, nocase);
  sqlite3_create_function(db, "title_sort", 1, SQLITE_UTF8, nullptr,
                          [](sqlite3_context* c, int, sqlite3_value** v) { sqlite3_result_value(c, v[0]); }, nullptr, nullptr);
  sqlite3_create_function(db, "uuid4", 0, SQLITE_UTF8, nullptr,
                          [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_text(c, "uuid", -1, SQLITE_STATIC); },
                          nullptr, nullptr);
}

// Uses a connection of its own for the one call. It has no busy handler, so a lock held elsewhere
// makes it throw at once.
void calibre_sql(const fs::path& db, const std::string& sql) { Db(db).exec(sql); }

// Changes of different shapes to land during a read. book_added brings a comment of 120,000 hex
// digits, which takes many pages; max(id) finds its new book because AUTOINCREMENT ids only grow.
// vacuumed has no BEGIN, as VACUUM fails inside a transaction.
std::vector<CalibreCommit> calibre_commits() {
  return {
      {"book_added",
       "BEGIN;"
       "INSERT INTO books(title, sort, timestamp, pubdate, series_index, author_sort, path, uuid, has_cover, last_modified) "
       "VALUES('Landed Mid-Read', 'Landed Mid-Read', '2026-12-17 10:00:00+00:00', '2026-12-17 10:00:00+00:00', 1.0, "
       "'Writer, Mid', 'Mid Writer/Landed Mid-Read', '', 0, '2026-12-17 10:00:00+00:00');"
       "INSERT OR IGNORE INTO authors(name, sort) VALUES('Mid Writer', 'Writer, Mid');"
       "INSERT INTO books_authors_link(book, author) SELECT max(b.id), a.id FROM books b, authors a "
       "WHERE a.name = 'Mid Writer';"
       "INSERT INTO comments(book, text) SELECT max(id), '<p>' || hex(randomblob(60000)) || '</p>' FROM books;"
       "COMMIT;"},
      {"books_removed",
       "BEGIN;"
       "DELETE FROM books_authors_link WHERE book <= 50; DELETE FROM books_tags_link WHERE book <= 50;"
       "DELETE FROM books_series_link WHERE book <= 50; DELETE FROM comments WHERE book <= 50;"
       "DELETE FROM books WHERE id <= 50;"
       "COMMIT;"},
      {"tag_renamed", "BEGIN; UPDATE tags SET name = 'Q' || substr(name, 2) WHERE id = (SELECT min(id) FROM tags); COMMIT;"},
      // Library maintenance: the file shrinks while it is read. Its journal kept in memory, so
      // that only the file tells it.
      {"vacuumed", "PRAGMA journal_mode=MEMORY; DELETE FROM comments WHERE book % 2 = 0; VACUUM;"},
  };
}

// Commits from a thread and connection of its own, as another program would. landed is called on
// that thread, after the SQL succeeded and before done_ is set. The thread starts during
// construction, so the members it uses must be built before thread_.
LandingCommit::LandingCommit(fs::path db, std::string sql, std::function<void()> landed)
    : thread_([this, db = std::move(db), sql = std::move(sql), landed = std::move(landed)] {
        // An exception leaving the thread's function would end the whole program, so its text is
        // kept for finish() to throw. Success and failure both go on to set done_, which releases
        // a waiter.
        try {
          Db open(db);
          sqlite3_busy_handler(open.db, &LandingCommit::busy, this);
          open.exec(sql);
          if (landed) landed();
        } catch (const std::exception& e) {
          std::lock_guard hold(lock_);
          error_ = e.what();
        }
        std::lock_guard hold(lock_);
        done_ = true;
        changed_.notify_all();
      }) {}

// Destroying a joinable std::thread would end the program. The join can last as long as busy()
// keeps trying, and an error not fetched through finish() is dropped.
LandingCommit::~LandingCommit() {
  if (thread_.joinable()) thread_.join();
}

// Returns once the commit has ended, well or badly, or has met a lock and is retrying, so a return
// does not mean that it landed.
void LandingCommit::wait_started() {
  std::unique_lock hold(lock_);
  if (!changed_.wait_for(hold, std::chrono::seconds(30), [&] { return done_ || waiting_; })) {
    throw std::runtime_error("a commit neither landed nor waited for a lock");
  }
}

bool LandingCommit::done() {
  std::lock_guard hold(lock_);
  return done_;
}

// After the join the thread no longer writes error_, so it is read without the lock. Exchanging it
// for an empty text lets a second call return quietly.
void LandingCommit::finish() {
  if (thread_.joinable()) thread_.join();
  if (!error_.empty()) throw std::runtime_error(std::exchange(error_, {}));
}

// SQLite calls this on the commit's thread when it meets a lock, with the number of earlier tries.
// Nonzero asks for another try; 0, after 10,000 waits of 1 ms, makes the statement fail as busy,
// which ends up in error_.
int LandingCommit::busy(void* self, int tries) {
  auto* me = static_cast<LandingCommit*>(self);
  {
    std::lock_guard hold(me->lock_);
    me->waiting_ = true;
    me->changed_.notify_all();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // About Calibre's 10 s.
  return tries < 10000;
}

// Starts one commit at the first call of the read hook and keeps the file's bytes from before and
// after it. The hook returns when the commit has landed or waits for a lock, so the read goes on
// with the writer beside it. Later calls add no second commit.
CommitInsideRead::CommitInsideRead(fs::path db, std::string sql)
    : db_(std::move(db)), sql_(std::move(sql)), before_(read_file(db_)) {
  set_db_read_hook_for_tests([this] {
    if (commit_) return;
    commit_ = std::make_unique<LandingCommit>(db_, sql_, [this] { after_ = read_file(db_); });
    commit_->wait_started();
  });
}

// The hook holds this, so it must be gone before the object is.
CommitInsideRead::~CommitInsideRead() { set_db_read_hook_for_tests({}); }

// Joins first, since after_ is filled on the commit's thread. It stays empty when the hook was not
// called; a failed commit throws from finish().
bool CommitInsideRead::landed() const {
  if (commit_) commit_->finish();
  return !after_.empty();
}

// Starts commits in read after read, at most `reads` of them, or without a limit when that is
// empty. Each sets another title, 'Busy 1', then 'Busy 2', so each one changes the data. With a
// limit of 2, a third read starts nothing.
CommitsInsideReads::CommitsInsideReads(fs::path db, std::optional<int> reads) : db_(std::move(db)), reads_(reads) {
  set_db_read_hook_for_tests([this] {
    ++reads_seen_;
    // A commit that still waits for an earlier read's lock is this read's too.
    if (commit_ && !commit_->done()) return commit_->wait_started();
    // Must come before commit_ is replaced: the old commit's destructor would drop its error, and
    // finishing it leaves one thread at a time raising landed_.
    if (commit_) commit_->finish();
    if (reads_ && started_ >= *reads_) return;
    ++started_;
    commit_ = std::make_unique<LandingCommit>(
        db_, "UPDATE books SET title = 'Busy " + std::to_string(started_) + "' WHERE id = 1", [this] { ++landed_; });
    commit_->wait_started();
  });
}

CommitsInsideReads::~CommitsInsideReads() { set_db_read_hook_for_tests({}); }

// Waits for the latest commit, so that it is counted and no thread is still changing the number.
int CommitsInsideReads::landed() const {
  if (commit_) commit_->finish();
  return landed_;
}

// Returns the file's bytes with the table's root page overwritten and leaves the file itself
// alone. Page 1, with header and schema, stays whole, so the damage shows when the table is read.
std::string with_damaged_table(const fs::path& db, const std::string& table) {
  std::int64_t root = 0, page_size = 0;
  {
    Db open(db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(open.db, "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master WHERE name = ?",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
      root = sqlite3_column_int64(st, 0);
      page_size = sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
  }
  // Zero means that no row was found or that the name is a view's or trigger's, which have no
  // page.
  if (root < 2) throw std::runtime_error("no table " + table);
  std::string bytes = read_file(db);
  // Pages count from 1, so root page 5 of 4096 bytes each starts at 4 * 4096 = 16384.
  bytes.replace(static_cast<std::size_t>((root - 1) * page_size), static_cast<std::size_t>(page_size),
                static_cast<std::size_t>(page_size), '\xff');
  return bytes;
}

// Changes every title in a transaction that stays open, like a writer stopped halfway. With a
// rollback journal, spilled pages reach the database file before any commit, while the journal
// keeps the old ones.
CalibreWriter::CalibreWriter(const fs::path& db) {
  Db open(db);
  // Ten pages are far fewer than the titles and their two indexes take: SQLite spills them.
  open.exec("PRAGMA cache_size=10; BEGIN; UPDATE books SET title = '" + std::string(kUncommittedTitle) + "' || id;");
  // Takes the handle over so that the transaction outlives this scope. If the SQL throws, the
  // local Db still owns the connection and closes it.
  db_ = std::exchange(open.db, nullptr);
}

CalibreWriter::~CalibreWriter() { rollback(); }

// The null handle marks the work as done, so the destructor does nothing after an explicit call.
void CalibreWriter::rollback() {
  if (!db_) return;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db_);
  db_ = nullptr;
}

CalibreWriterProcess::CalibreWriterProcess(const fs::path& db) : writer_(std::make_unique<LabWriter>(db)) {
  writer_->run(WriterStep::Spill);
}

// Defaulted here, where lab_writer.h makes LabWriter a complete type, as deleting it through a
// unique_ptr needs.
CalibreWriterProcess::~CalibreWriterProcess() = default;

void CalibreWriterProcess::kill() { writer_->kill(); }

// Lists books, then tags, as lines such as "1:Fantasy", each list closed by "--", so that
// databases can be compared as text. A failure comes back as "no rows: " and its reason, not as an
// exception.
std::string library_rows(sqlite3* db) {
  std::string rows;
  for (const char* sql : {"SELECT id || ':' || title FROM books ORDER BY id", "SELECT id || ':' || name FROM tags ORDER BY id"}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return std::string("no rows: ") + sqlite3_errmsg(db);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) rows.append(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))).append("\n");
    sqlite3_finalize(st);
    // Stepping can also stop at damage or a lock. The rows gathered so far are then dropped, so a
    // partial list cannot pass for a whole one.
    if (rc != SQLITE_DONE) return std::string("no rows: ") + sqlite3_errmsg(db);
    rows += "--\n";
  }
  return rows;
}

// Works on a copy because SQLite rolls a leftover journal back into the file when it reads. Nobody
// holds a lock on the copy, so its journal counts as leftover even while the real writer lives.
// The files are copied in turn and must hold still meanwhile.
std::string library_rows_as_sqlite_reads(const fs::path& db) {
  TempDir copy;
  for (const std::string beside : {"", "-journal", "-wal"}) {
    const fs::path from = db.string() + beside;
    // The side files need the copy's name, since SQLite looks for them at the database's path plus
    // the suffix.
    if (fs::exists(from)) fs::copy_file(from, copy / ("metadata.db" + beside));
  }
  Db open(copy / "metadata.db");
  return library_rows(open.db);
}

CalibreFixture write_calibre_library(const fs::path& root, const CalibreFixtureSpec& spec) {
  if (spec.books < 3 || spec.books > 200000) throw std::invalid_argument("a fixture holds 3 to 200,000 books");
  fs::create_directories(root);
  CalibreFixture fx{root, root / "metadata.db", {}};
  // Tables of an earlier run would make CREATE TABLE fail. A run that broke off can leave such a
  // file too, as the journal is switched off below.
  fs::remove(fx.db);
  Rng rng(spec.seed);
  Db db(fx.db);
  db.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
  db.exec(kSchema);
  db.exec("BEGIN");

  Insert ins_lang(db.db, "INSERT INTO languages(id, lang_code) VALUES(?,?)");
  for (std::size_t i = 0; i < kLanguages.size(); ++i) ins_lang.integer(static_cast<std::int64_t>(i + 1)).text(kLanguages[i]).run();
  Insert ins_rating(db.db, "INSERT INTO ratings(id, rating) VALUES(?,?)");
  // Stores 0, 2, 4 up to 10 under the ids 1 to 6, so 8 has id 5. The rating draw further down
  // relies on these six ids.
  for (int r = 0; r <= 10; r += 2) ins_rating.integer(r / 2 + 1).integer(r).run();

  Insert ins_book(db.db,
                  "INSERT INTO books(id, title, sort, timestamp, pubdate, series_index, author_sort, path, uuid, has_cover, "
                  "last_modified) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
  // A shared author is inserted with the first book and ignored with the others. The link looks
  // the id up by name because an ignored insert yields no new row id.
  Insert ins_author(db.db, "INSERT OR IGNORE INTO authors(name, sort) VALUES(?,?)");
  Insert ins_book_author(db.db, "INSERT INTO books_authors_link(book, author) SELECT ?, id FROM authors WHERE name = ?");
  Insert ins_series(db.db, "INSERT OR IGNORE INTO series(name, sort) VALUES(?,?)");
  Insert ins_book_series(db.db, "INSERT INTO books_series_link(book, series) SELECT ?, id FROM series WHERE name = ?");
  Insert ins_tag(db.db, "INSERT OR IGNORE INTO tags(name) VALUES(?)");
  Insert ins_book_tag(db.db, "INSERT INTO books_tags_link(book, tag) SELECT ?, id FROM tags WHERE name = ?");
  Insert ins_pub(db.db, "INSERT OR IGNORE INTO publishers(name) VALUES(?)");
  Insert ins_book_pub(db.db, "INSERT INTO books_publishers_link(book, publisher) SELECT ?, id FROM publishers WHERE name = ?");
  Insert ins_comment(db.db, "INSERT INTO comments(book, text) VALUES(?,?)");
  Insert ins_ident(db.db, "INSERT INTO identifiers(book, type, val) VALUES(?,?,?)");
  Insert ins_book_lang(db.db, "INSERT INTO books_languages_link(book, lang_code) VALUES(?,?)");
  Insert ins_book_rating(db.db, "INSERT INTO books_ratings_link(book, rating) VALUES(?,?)");
  Insert ins_data(db.db, "INSERT INTO data(book, format, uncompressed_size, name) VALUES(?,?,?,?)");

  // 1000 books share 250 authors and 83 series. The floor of 3 is what generate_book needs; the
  // floor of 1 below keeps the series draw from dividing by zero.
  const std::size_t author_pool = std::max<std::size_t>(3, spec.books / 4);
  const std::size_t series_pool = std::max<std::size_t>(1, spec.books / 12);
  std::vector<int> series_counts(series_pool, 0);
  fx.books.reserve(spec.books);
  for (std::size_t i = 0; i < spec.books; ++i) {
    FixtureBook b = generate_book(rng, static_cast<std::int64_t>(i + 1), author_pool, series_pool, series_counts);
    const fs::path folder = root / b.path;
    if (spec.folders) fs::create_directories(folder);
    // Comes before the book's row, because has_cover is part of that row.
    if (spec.cover) {
      if (auto bytes = spec.cover(b)) {
        write_file(folder / "cover.jpg", *bytes);
        b.has_cover = true;
      }
    }
    if (spec.epub) {
      if (auto bytes = spec.epub(b)) {
        write_file(folder / (b.file_name + ".epub"), *bytes);
        b.epub_size = bytes->size();
        // The row may precede its book, as the schema declares no foreign keys.
        ins_data.integer(b.id).text("EPUB").integer(static_cast<std::int64_t>(bytes->size())).text(b.file_name).run();
      }
    }
    ins_book.integer(b.id).text(b.title).text(b.sort).text(b.timestamp).text_or_null(b.pubdate).real(b.series_index)
        .text_or_null(b.author_sort).text(b.path).text("uuid-" + std::to_string(rng.next())).integer(b.has_cover ? 1 : 0)
        .text(b.timestamp).run();
    for (std::size_t a = 0; a < b.authors.size(); ++a) {
      ins_author.text(b.authors[a]).text(b.author_sorts[a]).run();
      ins_book_author.integer(b.id).text(b.authors[a]).run();
    }
    if (b.series) {
      ins_series.text(*b.series).text(title_sort(*b.series)).run();
      ins_book_series.integer(b.id).text(*b.series).run();
    }
    for (const auto& t : b.tags) {
      ins_tag.text(t).run();
      ins_book_tag.integer(b.id).text(t).run();
    }
    if (b.publisher) {
      ins_pub.text(*b.publisher).run();
      ins_book_pub.integer(b.id).text(*b.publisher).run();
    }
    if (b.comment) ins_comment.integer(b.id).text(*b.comment).run();
    if (b.isbn) ins_ident.integer(b.id).text("isbn").text(*b.isbn).run();
    // The goodreads id, language and rating are not kept in FixtureBook, so the returned books do
    // not tell them. They draw from the same Rng, so leaving one out changes the books that
    // follow.
    if (rng.chance(30)) ins_ident.integer(b.id).text("goodreads").text(std::to_string(rng.below(99999999))).run();
    if (rng.chance(90)) ins_book_lang.integer(b.id).integer(static_cast<std::int64_t>(1 + rng.below(kLanguages.size()))).run();
    if (rng.chance(50)) ins_book_rating.integer(b.id).integer(static_cast<std::int64_t>(1 + rng.below(6))).run();
    fx.books.push_back(std::move(b));
  }
  db.exec("COMMIT");
  // Had the triggers stood during the inserts, books_insert_trg would have replaced each sort and
  // uuid with the bare title and the fixed text.
  db.exec(kTriggersAndViews);
  db.exec("PRAGMA journal_mode=DELETE;");
  return fx;
}

}  // namespace shelvix::testing
