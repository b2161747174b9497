// Command lines for the device's shell. Titles, authors and device file names are outside text
// and must never become shell syntax, so every command is built here from a template written
// in the code, with "{}" for each word put in: text goes in as one single-quoted word, a number
// as its decimal digits, and a command built here as its own text. A template is checked when
// the code is compiled: it is constant, and has one "{}" for each word. The device link takes
// only what is made here, so a command cannot reach the device any other way.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace shelvix {

// Every "'" becomes the four characters '\'' and nothing else changes, so that "'" + result +
// "'" is one word the shell takes literally.
std::string shell_single_quote(std::string_view text);

// The same word with its quotes: "'" + shell_single_quote(text) + "'".
std::string shell_quoted_word(std::string_view text);

// Constant code of ours taken as it stands, braces and all (a Lua table, a here-document's
// body): only text written in the code converts to it.
struct ShellCode {
  consteval ShellCode(const char* text) : text(text) {}       // NOLINT: implicit, as a literal
  consteval ShellCode(std::string_view text) : text(text) {}  // NOLINT
  std::string_view text;
};

// Shell text made only by shell_command: code of ours and quoted words.
class ShellCommand {
 public:
  ShellCommand() = default;
  const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }
  ShellCommand& operator+=(const ShellCommand& more) {
    text_ += more.text_;
    return *this;
  }

 private:
  template <class... Words>
  friend struct ShellTemplate;
  friend ShellCommand shell_code(ShellCode code);
  friend ShellCommand command_as_given(std::string text);
  explicit ShellCommand(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

namespace shell_detail {

template <class T>
concept Number = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;
template <class T>
concept Text = std::convertible_to<const T&, std::string_view> && !std::same_as<T, ShellCommand>;
template <class T>
concept Word = Number<T> || Text<T> || std::same_as<T, ShellCommand>;

consteval std::size_t places(std::string_view text) {
  std::size_t n = 0;
  for (auto at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) ++n;
  return n;
}

inline void put(std::string& out, std::string_view text) { out += shell_quoted_word(text); }
inline void put(std::string& out, const ShellCommand& command) { out += command.text(); }
template <Number T>
void put(std::string& out, T number) {
  out += std::to_string(number);
}

}  // namespace shell_detail

template <class... Words>
struct ShellTemplate {
  template <class T>
    requires std::convertible_to<const T&, std::string_view>
  consteval ShellTemplate(const T& text) : text_(text) {  // NOLINT: implicit, as a format string
    // Not a constant expression, so a template without a "{}" for each word does not compile.
    if (shell_detail::places(text_) != sizeof...(Words)) throw "a shell template needs one {} for each word";
  }

  ShellCommand fill(const Words&... words) const {
    std::string out;
    std::string_view rest = text_;
    [[maybe_unused]] auto put_next = [&](const auto& word) {
      const auto at = rest.find("{}");
      out += rest.substr(0, at);
      shell_detail::put(out, word);
      rest.remove_prefix(at + 2);
    };
    (put_next(words), ...);
    out += rest;
    return ShellCommand(std::move(out));
  }

 private:
  std::string_view text_;
};

template <shell_detail::Word... Words>
ShellCommand shell_command(ShellTemplate<std::type_identity_t<Words>...> format, const Words&... words) {
  return format.fill(words...);
}

// One word of text, quoted.
inline ShellCommand shell_word(std::string_view text) { return shell_command("{}", text); }

ShellCommand shell_code(ShellCode code);

// A command line that a caller hands in to be run as it stands: the command entry point's, whose
// job is to run it, and the tests'. Never for text from a library or a device.
ShellCommand command_as_given(std::string text);

}  // namespace shelvix
