#include "kobo/book_match.h"

#include <unicode/uchar.h>

#include <algorithm>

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
  const std::string tail = ascii_lower(path.substr(path.size() - std::min(path.size(), kKepubSuffix.size())));
  for (std::string_view suffix : {kKepubSuffix, kEpubSuffix}) {
    if (tail.ends_with(suffix)) return path.substr(0, path.size() - suffix.size());
  }
  return path;
}

}  // namespace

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
    if (holds_all(p, words) && (key.empty() || p.find(key) != std::string::npos)) matches.strict.push_back(&path);
  }
  return matches;
}

std::string shown_device_path(std::string_view path) {
  std::string out;
  for (;;) {
    const std::size_t at = path.find(kDeviceRoot);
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
