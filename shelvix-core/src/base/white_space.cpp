/*
 * Finds Unicode white space by decoding UTF-8 with ICU's macros, and builds trimming and splitting
 * on that. The results are views into the caller's text, which must outlive them. Both splitters
 * consume their own copy of the view from the front until no separator is left.
 */
#include "base/white_space.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace shelvix {
namespace {

int32_t size_of(std::string_view t) { return static_cast<int32_t>(t.size()); }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t begin = 0;
  const int32_t length = size_of(text);
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // A negative code point marks ill-formed bytes, which end the trimming here, whereas the
    // search below steps over them.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // Stepping back is bounded by begin, so it never re-enters what the first loop removed;
    // all-space text ends up empty.
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

SpaceAt find_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = size_of(text);
  for (int32_t i = 0; i < length;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // The macro has already moved i past the character, so the difference is its byte length: 3
    // for U+3000.
    if (c >= 0 && u_isUWhiteSpace(c)) return {static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)};
  }
  return {};
}

}  // namespace shelvix

namespace shelvix {

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    const SpaceAt space = find_white_space(text);
    // Without a space, npos takes the whole rest as the last piece; adjacent spaces give empty
    // pieces, dropped below.
    const std::string_view piece = text.substr(0, space.pos);
    if (!piece.empty()) pieces.push_back(piece);
    if (space.pos == std::string_view::npos) break;
    text.remove_prefix(space.pos + space.len);
  }
  return pieces;
}

std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trim_white_space(text.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace shelvix
