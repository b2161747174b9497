/*
 * Relates book files on a device to a book's title, author and other words, in two opposite
 * directions. match_kobo_books() folds each path to one string of letters and digits and looks in
 * it for the title's words and the author's surname, while file_named_for() splits a file name
 * into words and wants each of them known to a BookWords filled beforehand. Both first cut the
 * device root and the file suffix. The matches are pointers into the caller's list of paths, which
 * must outlive them; the last functions turn such pointers into indented lines to show.
 */
#include "kobo/book_match.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/code_points.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "kobo/device_path.h"

namespace shelvix {
namespace {

constexpr std::size_t kShownCandidates = 10;
constexpr std::string_view kIndent = "  ";
constexpr std::string_view kKepubSuffix = ".kepub.epub";  // tried before the shorter one
constexpr std::string_view kEpubSuffix = ".epub";

bool letter_or_digit(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Articles are left out unless nothing else remains: "The" alone still gives "the". A title
// without a letter or digit gives an empty list.
std::vector<std::string> title_words(std::string_view title) {
  std::vector<std::string> words;
  for (std::string_view piece : split_white_space(title)) {
    std::string word = normalize_for_match(piece);
    if (significant_title_word(word)) words.push_back(std::move(word));
  }
  if (words.empty()) {
    std::string whole = normalize_for_match(title);
    if (!whole.empty()) words.push_back(std::move(whole));
  }
  return words;
}

// Looks for substrings, so neither the order of the words nor their boundaries matter; an empty
// list holds for any text.
bool holds_all(const std::string& normalized, const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (normalized.find(w) == std::string::npos) return false;
  }
  return true;
}

// The root and the file suffix are in every path: their letters ("on", "board", "epub") must
// not count as a title's words.
std::string_view named_part(std::string_view path) {
  if (path.starts_with(kDeviceRoot)) path.remove_prefix(kDeviceRoot.size());
  // Only as many characters as the longer suffix has are lowered, enough to test both, and the
  // part returned keeps its own case.
  const std::string tail = ascii_lower(path.substr(path.size() - std::min(path.size(), kKepubSuffix.size())));
  for (std::string_view suffix : {kKepubSuffix, kEpubSuffix}) {
    if (tail.ends_with(suffix)) return path.substr(0, path.size() - suffix.size());
  }
  return path;
}

// One white-space-separated piece of a name: its letters and digits whole, and each run of them.
struct PieceWords {
  // "Spider-Man" has the whole "spiderman" and the runs "spider" and "man".
  std::string whole;
  std::vector<std::string> runs;
};

// A number is the same written with leading zeros ("01" for 1).
std::string number_form(std::string word) {
  // "007" becomes "7" and "000" becomes "0", while "01a" stays as it is because it is not all
  // digits.
  const std::size_t first = word.find_first_not_of('0');
  if (first == std::string::npos) return word.empty() ? word : "0";
  if (word.find_first_not_of("0123456789") == std::string::npos) word.erase(0, first);
  return word;
}

// Decomposed with its marks dropped (an accent written as a letter of its own or after its
// base reads alike, and beyond the naming's table), case-folded, then the naming's folding.
std::u32string comparable(std::string_view piece) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())));
  if (U_SUCCESS(status)) {
    icu::UnicodeString decomposed = nfkd->normalize(text, status);
    if (U_SUCCESS(status)) text = std::move(decomposed);
  }
  std::u32string folded;
  // Steps by code point, not by UTF-16 unit, so that a character outside the BMP is classified and
  // folded as one.
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    const UChar32 c = text.char32At(i);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    folded.push_back(static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
  }
  return to_code_points(fold_accents(to_utf8(folded)));
}

PieceWords piece_words(std::string_view piece) {
  PieceWords words;
  std::u32string whole, run;
  const auto end_run = [&] {
    if (!run.empty()) words.runs.push_back(number_form(to_utf8(run)));
    run.clear();
  };
  for (char32_t c : comparable(piece)) {
    if (letter_or_digit(c)) {
      whole.push_back(c);
      run.push_back(c);
    } else {
      end_run();
    }
  }
  // A piece that ends in a letter or digit still has its last run open here.
  end_run();
  words.whole = number_form(to_utf8(whole));
  return words;
}

}  // namespace

// Keeping both forms lets a name written "SpiderMan" or "Spider Man" match a text that has
// "Spider-Man". Calls add up, so one set can gather several texts.
void BookWords::add(std::string_view text) {
  for (std::string_view piece : split_white_space(text)) {
    PieceWords words = piece_words(piece);
    if (!words.whole.empty()) words_.insert(std::move(words.whole));
    for (std::string& run : words.runs) words_.insert(std::move(run));
  }
}

bool file_named_for(std::string_view path, const BookWords& words) {
  std::string_view name = named_part(path);
  // Without a slash, rfind() gives npos and adding 1 wraps to 0, so the whole name stays.
  name.remove_prefix(std::min(name.size(), name.rfind('/') + 1));
  bool any = false;
  for (std::string_view piece : split_white_space(name)) {
    const PieceWords w = piece_words(piece);
    if (w.whole.empty()) continue;  // " - " and other punctuation
    any = true;
    if (words.has(w.whole)) continue;
    // The runs give a joined piece a second chance: "Dune_Herbert" is unknown as "duneherbert" but
    // passes when "dune" and "herbert" are both known.
    const auto known = [&](const std::string& run) { return words.has(run); };
    if (!std::all_of(w.runs.begin(), w.runs.end(), known)) return false;
  }
  // A name made only of punctuation has had nothing compared, so it does not count as a match.
  return any;
}

// 3.0 gives "3" and 3.5 gives "3.5". The bound of 1e15 keeps the cast within long long; larger
// values, infinities and NaN are written as doubles.
std::string series_index_text(double index) {
  char text[32];
  const double whole = std::trunc(index);
  const auto written = whole == index && std::fabs(index) < 1e15
                           ? std::to_chars(text, text + sizeof text, static_cast<long long>(whole))
                           : std::to_chars(text, text + sizeof text, index);
  return std::string(text, written.ptr);
}

// White space and punctuation go too, so a whole path or title becomes one unbroken string:
// "Left-Hand 2" gives "lefthand2". Paths and search words must both pass through here to be
// comparable.
std::string normalize_for_match(std::string_view text) {
  std::u32string kept;
  for (char32_t c : to_code_points(fold_accents(text))) {
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    if (letter_or_digit(c)) kept.push_back(c);
  }
  return to_utf8(kept);
}

bool significant_title_word(std::string_view normalized) {
  return !normalized.empty() && normalized != "a" && normalized != "an" && normalized != "the";
}

// "Verne, Jules" and "Jules Verne" both give "Verne": the part before a comma, or else the last
// word.
std::string author_surname(std::string_view author) {
  const std::string_view t = trim_white_space(author);
  if (const std::size_t comma = t.find(','); comma != std::string_view::npos) {
    return std::string(trim_white_space(t.substr(0, comma)));
  }
  const auto words = split_white_space(t);
  return words.empty() ? std::string() : std::string(words.back());
}

KoboMatches match_kobo_books(const std::vector<std::string>& paths, std::string_view title, std::string_view author) {
  const std::vector<std::string> words = title_words(title);
  const std::string key = normalize_for_match(author_surname(author));
  KoboMatches matches;
  for (const std::string& path : paths) {
    const std::string p = normalize_for_match(named_part(path));
    // A blank author leaves an empty key, and then the title alone decides.
    if (holds_all(p, words) && (key.empty() || p.find(key) != std::string::npos)) matches.strict.push_back(&path);
  }
  return matches;
}

std::string shown_device_path(std::string_view path) {
  std::string out;
  for (;;) {
    const std::size_t at = path.find(kDeviceRoot);
    // With no root left, `at` is npos and substr() takes the whole remainder, so the append has to
    // come before the return.
    out += path.substr(0, at);
    if (at == std::string_view::npos) return out;
    path.remove_prefix(at + kDeviceRoot.size());
  }
}

std::vector<std::string> indent_device_paths(const std::vector<const std::string*>& paths, std::size_t n) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < paths.size() && i < n; ++i) lines.push_back(std::string(kIndent) + shown_device_path(*paths[i]));
  return lines;
}

std::string format_match_list(const std::vector<const std::string*>& paths) {
  std::vector<std::string> lines = indent_device_paths(paths, kShownCandidates);
  // Twelve paths give ten lines and then "... +2 more".
  if (paths.size() > kShownCandidates) {
    lines.push_back(std::string(kIndent) + "... +" + std::to_string(paths.size() - kShownCandidates) + " more");
  }
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace shelvix
