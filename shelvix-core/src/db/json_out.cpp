/*
 * Builds JSON text by appending to one malloc'd buffer. Writes check the spare capacity and go
 * through grow only when it runs short, so the size limit is enforced there. The writer adds no
 * commas or brackets and checks no nesting: the caller puts them in order. The buffer belongs to
 * the writer until release hands it over.
 */
#include "db/json_out.h"

#include <algorithm>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace shelvix {
namespace {

// 0 = as it is; otherwise the letter of a short escape, or 'u' for \u00XX.
constexpr auto kEscapes = [] {
  struct Table {
    char c[256] = {};
  } t;
  for (int i = 0; i < 0x20; ++i) t.c[i] = 'u';
  t.c['\b'] = 'b';
  t.c['\t'] = 't';
  t.c['\n'] = 'n';
  t.c['\f'] = 'f';
  t.c['\r'] = 'r';
  t.c['"'] = '"';
  t.c['\\'] = '\\';
  return t;
}();

}  // namespace

JsonOut::~JsonOut() { std::free(buf_); }

// The limit test comes first: it bounds the doubling and guarantees that the capped size still
// fits the write. With 4000 of 4096 bytes used, 5000 more take the capacity through 8192 to 16384.
// When realloc fails, the old buffer stays owned and the destructor frees it.
void JsonOut::grow(std::size_t extra) {
  if (extra > limit_ - size_) throw ReplyTooLarge();
  std::size_t cap = cap_ ? cap_ : 4096;
  while (cap - size_ < extra) cap *= 2;
  cap = std::min(cap, limit_);  // so every write past the limit comes here
  // realloc of a large block moves pages rather than bytes.
  void* p = std::realloc(buf_, cap);
  if (!p) throw std::bad_alloc();
  buf_ = static_cast<char*>(p);
  cap_ = cap;
}

void JsonOut::raw(std::string_view text) {
  if (cap_ - size_ < text.size()) grow(text.size());
  std::memcpy(buf_ + size_, text.data(), text.size());
  size_ += text.size();
}

void JsonOut::string(std::string_view s) {
  put('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char e = kEscapes.c[static_cast<unsigned char>(s[i])];
    if (!e) continue;
    // Copies the whole run of plain bytes before the escape at once; bytes of 0x80 and above have
    // no table entry and pass through unchanged.
    raw(s.substr(start, i - start));
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(s[i]);
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      raw({esc, 6});
    } else {
      const char esc[2] = {'\\', e};
      raw({esc, 2});
    }
    start = i + 1;
  }
  raw(s.substr(start));
  put('"');
}

void JsonOut::key(std::string_view name) {
  put('"');
  raw(name);
  raw("\":");
}

void JsonOut::integer(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  raw({buf, static_cast<std::size_t>(r.ptr - buf)});
}

void JsonOut::number(double v) {
  if (!std::isfinite(v)) return null();
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  raw(text);
  // A whole value such as 3 prints as "3" and becomes "3.0", so readers still see a fraction.
  if (text.find_first_of(".e") == std::string_view::npos) raw(".0");
}

char* JsonOut::release() {
  // The extra byte for the NUL is outside the limit. It also makes the size nonzero, so an unused
  // writer yields an empty string.
  char* p = static_cast<char*>(std::realloc(buf_, size_ + 1));
  if (!p) throw std::bad_alloc();  // as when growing: the guard replies "internal panic"
  p[size_] = '\0';
  buf_ = nullptr;
  size_ = cap_ = 0;
  return p;
}

}  // namespace shelvix
