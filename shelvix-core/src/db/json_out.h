// Reply text written straight from database rows, by the printing rules of print_json (compact,
// only the short escapes and \u00XX), into one malloc'd buffer that the C interface hands out
// as it is: a 100,000-book list is never held as a tree of JSON values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace shelvix {

// The largest reply, the in-memory open's own limit: past it the writer throws ReplyTooLarge.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{512} << 20;

struct ReplyTooLarge : std::length_error {
  ReplyTooLarge() : std::length_error("reply over " + std::to_string(kMaxReplyBytes >> 20) + " MiB") {}
};

class JsonOut {
 public:
  explicit JsonOut(std::size_t limit = kMaxReplyBytes) : limit_(limit) {}
  ~JsonOut();
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;

  void raw(std::string_view text);
  void put(char c) {
    if (size_ == cap_) grow(1);
    buf_[size_++] = c;
  }
  // A quoted string; the text must be valid UTF-8.
  void string(std::string_view utf8);
  // `"name":`; names are the records' own ASCII keys, never data.
  void key(std::string_view name);
  void integer(std::int64_t v);
  // Shortest form that reads back, always with a fraction or an exponent; null when not finite.
  void number(double v);
  void boolean(bool v) { raw(v ? "true" : "false"); }
  void null() { raw("null"); }

  std::string_view text() const { return {buf_, size_}; }
  std::size_t size() const { return size_; }
  void truncate(std::size_t size) { size_ = size < size_ ? size : size_; }
  // The text as a NUL-terminated malloc'd string, for ffi_free_string; the writer is then empty.
  // Null when memory runs out.
  char* release();

 private:
  void grow(std::size_t extra);
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
  std::size_t limit_;
};

}  // namespace shelvix
