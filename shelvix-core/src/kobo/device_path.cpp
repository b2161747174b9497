/*
 * Predicts a book's device path from its library title and author. Both are put into sort or
 * display form, cleaned as names and joined into a folder and a file name; if the result is too
 * long, the title loses its middle and the file name is built again. Lengths are counted in UTF-16
 * units, while cuts fall between whole characters so that none is split.
 */
#include "kobo/device_path.h"


#include "base/code_points.h"
#include "base/utf8.h"
#include "base/white_space.h"

namespace shelvix {
namespace {

constexpr std::string_view kSeparator = " - ";
constexpr std::string_view kSuffix = ".kepub.epub";
constexpr std::size_t kMaxRelativeUnits = 172;
// The relative limit plus the 13 characters of "/mnt/onboard/": 172 + 13 = 185. Change the two
// limits together, since the overrun below is computed from this one.
constexpr std::size_t kMaxPathUnits = 185;
constexpr std::size_t kMinTitleCut = 10;
// The folder of a book whose author sort cleans to nothing: never the device's root.
constexpr std::string_view kNoAuthorFolder = "Unknown";

// Maps one character to one character, so folding never changes the character count. Letters
// without a case here, such as Æ and Ø, pass through unchanged.
char32_t fold_char(char32_t c) {
  if (c >= 0xC0 && c <= 0xC5) return U'A';
  if (c == 0xC7) return U'C';
  if (c >= 0xC8 && c <= 0xCB) return U'E';
  if (c >= 0xCC && c <= 0xCF) return U'I';
  if (c == 0xD1) return U'N';
  if (c >= 0xD2 && c <= 0xD6) return U'O';
  if (c >= 0xD9 && c <= 0xDC) return U'U';
  if (c >= 0xE0 && c <= 0xE5) return U'a';
  if (c == 0xE7) return U'c';
  if ((c >= 0xE8 && c <= 0xEB) || c == 0x153) return U'e';
  if (c >= 0xEC && c <= 0xEF) return U'i';
  if (c == 0xF1) return U'n';
  if (c >= 0xF2 && c <= 0xF6) return U'o';
  if (c >= 0xF9 && c <= 0xFC) return U'u';
  if (c == 0xFD || c == 0xFF) return U'y';
  return c;
}

bool unsafe_char(char32_t c) {
  if (c <= 0x1F) return true;
  switch (c) {
    case U'"': case U'*': case U'+': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return false;
  }
}

std::string join_words(std::string_view text) {
  std::string out;
  for (std::string_view word : split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// "a ", "an " or "the " (ASCII case ignored) with something after it.
std::optional<std::string_view> leading_article(std::string_view t) {
  // The space in each prefix keeps "a " from matching "an ". The second text is the spelling
  // appended to the title, so "THE HOBBIT" gives "HOBBIT, The".
  static constexpr std::pair<std::string_view, std::string_view> kArticles[] = {
      {"a ", "A"}, {"an ", "An"}, {"the ", "The"}};
  for (const auto& [prefix, written] : kArticles) {
    if (t.size() > prefix.size() && ascii_lower(t.substr(0, prefix.size())) == prefix) return written;
  }
  return std::nullopt;
}

std::string file_name(std::string_view title, std::string_view author) {
  std::string name(title);
  name += kSeparator;
  name += author;
  name += kSuffix;
  // Cleans the joined name as a whole, so an empty title gives "- Author.kepub.epub" without a
  // leading space.
  return sanitize_kobo_name(name);
}

// The first and last `half` characters of the title: its middle is dropped.
std::string shortened_title(std::string_view title, std::size_t cut) {
  const std::u32string chars = to_code_points(title);
  if (chars.size() <= cut) return std::string(title);
  const std::size_t keep = chars.size() - cut;
  // An odd remainder loses one more character: 41 characters with a cut of 10 keep 31, so 15 from
  // each end, 30 in all.
  const std::size_t half = keep / 2;
  // Here just one character was to be kept; the first stands in so that the title does not vanish.
  if (half == 0) return to_utf8(std::u32string_view(chars).substr(0, 1));
  std::u32string kept = chars.substr(0, half);
  kept += chars.substr(chars.size() - half);
  return to_utf8(kept);
}

// At most `units` UTF-16 code units of `text`, at whole characters.
std::string cut_to_units(std::string_view text, std::size_t units) {
  const std::u32string chars = to_code_points(text);
  std::size_t used = 0, kept = 0;
  for (; kept < chars.size(); ++kept) {
    // A character above U+FFFF takes two units. With 171 of 172 used it no longer fits, and the
    // text ends at 171.
    const std::size_t width = chars[kept] > 0xFFFF ? 2 : 1;
    if (used + width > units) break;
    used += width;
  }
  return kept == chars.size() ? std::string(text) : to_utf8(std::u32string_view(chars).substr(0, kept));
}

}  // namespace

std::string fold_accents(std::string_view text) {
  std::u32string chars = to_code_points(text);
  for (char32_t& c : chars) c = fold_char(c);
  return to_utf8(chars);
}

std::string replace_unsafe_chars(std::string_view text) {
  std::u32string chars = to_code_points(text);
  for (char32_t& c : chars) {
    if (unsafe_char(c)) c = U'_';
  }
  return to_utf8(chars);
}

std::string sanitize_kobo_name(std::string_view text) {
  std::string folded = fold_accents(text);
  for (char& c : folded) {
    if (c == '\'') c = '_';
  }
  // Unsafe characters are replaced before white space is joined, so a tab or line break becomes
  // "_" and not a space.
  const std::string words = join_words(replace_unsafe_chars(folded));

  // Splits at the last dot, whether or not a real extension follows: "J. R. Holm" is split and put
  // together again unchanged. With nothing after that dot it is dropped, so "Etc." becomes "Etc".
  const std::size_t dot = words.rfind('.');
  std::string stem = dot == std::string::npos ? words : words.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : words.substr(dot + 1);
  // A stem of dots alone becomes "_", so ".." cannot come out as a step to the parent folder.
  if (!stem.empty() && stem.find_first_not_of('.') == std::string::npos) stem = "_";
  std::string cleaned;
  for (std::size_t i = 0; i < stem.size();) {
    // Replaces dots in pairs from the left: "Wait..." has the stem "Wait.." and becomes "Wait_".
    if (stem.compare(i, 2, "..") == 0) {
      cleaned += '_';
      i += 2;
    } else {
      cleaned += stem[i++];
    }
  }
  if (!extension.empty()) cleaned += "." + extension;
  if (!cleaned.empty()) {
    // Dropping a final dot can expose a space, as in "Etc .", which becomes "Etc_". An empty stem
    // leaves the extension's dot in front, so ".hidden" becomes "_hidden".
    if (cleaned.back() == '.' || cleaned.back() == ' ') cleaned.back() = '_';
    if (cleaned.front() == '.') cleaned.front() = '_';
  }
  return cleaned;
}

std::string title_sort_form(std::string_view title) {
  const std::string_view t = trim_white_space(title);
  if (auto article = leading_article(t)) {
    // Relies on each written article being one character shorter than its prefix, the space. The
    // title is already trimmed, so something other than white space follows.
    const std::size_t prefix = article->size() + 1;
    std::string out(trim_white_space(t.substr(prefix)));
    out += ", ";
    out += *article;
    return out;
  }
  return std::string(t);
}

std::string author_sort_form(std::string_view author) {
  const std::string_view t = trim_white_space(author);
  if (t.find(',') != std::string_view::npos) return std::string(t);
  const auto words = split_white_space(t);
  if (words.size() < 2) return std::string(t);
  std::string out(words.back());
  out += ",";
  // Words before the last keep their order: "Anna Maria Holm" becomes "Holm, Anna Maria".
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    out += ' ';
    out += words[i];
  }
  return out;
}

std::string author_display_form(std::string_view author) {
  const std::size_t comma = author.find(',');
  if (comma == std::string_view::npos) return std::string(author);
  std::string out(trim_white_space(author.substr(comma + 1)));
  out += ' ';
  out += trim_white_space(author.substr(0, comma));
  return out;
}

std::string predict_kobo_path(std::string_view title, std::string_view author_sort,
                              const std::optional<std::string>& author_display) {
  // Library text may not be valid UTF-8: cuts and counts below are by whole characters.
  // A folder name past the limit fails on the device ("File name too long"): it is cut like the
  // title, and cleaned again in case the cut leaves a space or a full stop at its end.
  std::string a = sanitize_kobo_name(cut_to_units(sanitize_kobo_name(utf8_lossy(author_sort)), kMaxRelativeUnits));
  if (a.empty()) a = kNoAuthorFolder;
  const std::string t = sanitize_kobo_name(title_sort_form(utf8_lossy(title)));
  const std::string f = sanitize_kobo_name(
      author_display ? utf8_lossy(*author_display) : author_display_form(utf8_lossy(author_sort)));
  const std::string relative = a + "/" + file_name(t, f);
  // Measured after cleaning, since cleaning changes the length.
  const std::size_t units = utf16_length(to_code_points(relative));
  if (units <= kMaxRelativeUnits) return std::string(kDeviceRoot) + relative;

  const std::size_t whole = units + kDeviceRoot.size();
  // Cannot wrap below zero: this point is reached with more than 172 units, so the whole path
  // exceeds 185.
  const std::size_t over = whole - kMaxPathUnits;
  // A relative path of 175 units is 3 over and still loses 10 characters; one of 200 is 28 over
  // and is cut by 28. The overrun is in units and the cut in characters, which suffices because a
  // character takes at least one unit.
  const std::size_t cut = over > kMinTitleCut ? over : kMinTitleCut;
  return std::string(kDeviceRoot) + a + "/" + file_name(shortened_title(t, cut), f);
}

}  // namespace shelvix
