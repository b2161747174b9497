#include "db/text.h"

#include "base/code_points.h"
#include "base/white_space.h"

#include <libxml/HTMLparser.h>
#include <re2/re2.h>

#include <cstdint>
#include <optional>

namespace shelvix {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The value of the digits of a character reference, or nothing when there are none or one is
// not a digit of its base; a value past Unicode stops counting there.
std::optional<std::uint32_t> reference_value(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    int d = 16;
    if (c >= '0' && c <= '9') d = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d >= base) return std::nullopt;
    if (value <= 0x10FFFF) value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
  }
  return value;
}

// What a browser shows for a character reference from 128 to 159: text that came from Windows
// means windows-1252 there ("&#146;" for ’). The five it leaves out stay as they are.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The character an entity names, its text between "&" and ";": a decimal or hexadecimal
// character reference, or one of HTML's named entities (names are case-sensitive). A reference
// to NUL, to a surrogate or past U+10FFFF names U+FFFD, as a browser shows it.
std::optional<char32_t> entity_character(std::string_view name) {
  if (name.starts_with('#')) {
    const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    const auto value = reference_value(name.substr(hex ? 2 : 1), hex ? 16 : 10);
    if (!value) return std::nullopt;
    if (*value == 0 || (*value >= 0xD800 && *value <= 0xDFFF) || *value > 0x10FFFF) return kReplacement;
    if (*value >= 0x80 && *value <= 0x9F) return kWindows1252[*value - 0x80];
    return static_cast<char32_t>(*value);
  }
  const std::string nul_ended(name);
  const htmlEntityDesc* entity = htmlEntityLookup(reinterpret_cast<const xmlChar*>(nul_ended.c_str()));
  if (!entity) return std::nullopt;
  return static_cast<char32_t>(entity->value);
}

// Every "&name;" that names a character becomes that character, in one pass from the left, so
// that what a decoded entity gives is never decoded again ("&amp;lt;" gives "&lt;"). Anything
// else stays as written.
std::string decode_entities(std::string_view text) {
  // Longer than any name of HTML's entities; a character reference may be longer.
  constexpr std::size_t kLongestName = 32;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', amp + 1)) {
    std::size_t end = amp + 1;
    if (end < text.size() && text[end] == '#') ++end;
    while (end < text.size() && ascii_alnum(text[end])) ++end;
    if (end == text.size() || text[end] != ';') continue;
    const std::string_view name = text.substr(amp + 1, end - amp - 1);
    if (!name.starts_with('#') && name.size() > kLongestName) continue;
    const auto c = entity_character(name);
    if (!c) continue;
    out.append(text, from, amp - from).append(to_utf8(std::u32string_view(&*c, 1)));
    from = end + 1;
    amp = end;
  }
  return out.append(text, from);
}

}  // namespace

std::string strip_html(std::string_view html) {
  // What a script or a style holds is code, not text; one never closed holds the rest.
  static const RE2 kCode("(?is)<script\\b[^>]*>.*?(?:</script\\s*>|\\z)|<style\\b[^>]*>.*?(?:</style\\s*>|\\z)");
  // The end of a paragraph, a division, a list item or a heading, and a line break in any of
  // its spellings: the plain text keeps them as line breaks.
  static const RE2 kBlockEnd("(?i)<(?:/(?:p|div|li|h[1-6])\\s*|br(?:\\s[^>]*|/)?)>");
  static const RE2 kTag("<[^>]+>");
  std::string text(html);
  RE2::GlobalReplace(&text, kCode, "");
  RE2::GlobalReplace(&text, kBlockEnd, "\n");
  RE2::GlobalReplace(&text, kTag, "");
  return std::string(trim_white_space(decode_entities(text)));
}

}  // namespace shelvix
