#include "db/text.h"

#include "base/white_space.h"

#include <re2/re2.h>

#include <array>
#include <utility>

namespace shelvix {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = s.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (; at != std::string::npos; at = s.find(from, start)) {
    out.append(s, start, at - start).append(to);
    start = at + from.size();
  }
  out.append(s, start);
  s = std::move(out);
}

}  // namespace

std::string strip_html(std::string_view html) {
  // The end of a paragraph, a division, a list item or a heading, and a line break in any of
  // its spellings: the plain text keeps them as line breaks.
  static const RE2 kBlockEnd("(?i)<(?:/(?:p|div|li|h[1-6])\\s*|br(?:\\s[^>]*|/)?)>");
  static const RE2 kTag("<[^>]+>");
  std::string text(html);
  RE2::GlobalReplace(&text, kBlockEnd, "\n");
  RE2::GlobalReplace(&text, kTag, "");
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntities = {{
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "},
  }};
  for (const auto& [from, to] : kEntities) replace_all(text, from, to);
  return std::string(trim_white_space(text));
}

}  // namespace shelvix
