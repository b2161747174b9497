/*
 * Finds and loads the private keys a login can offer. Paths come either from fixed names in the
 * .ssh folder or from the client configuration, whose text is read by one function and searched by
 * another, leaving tildes for the caller to expand. Files that are missing, too large or not UTF-8
 * give an empty result rather than an error, so a caller can just go on to the next key. A loaded
 * key is shared and freed through libssh when its last holder goes.
 */
#include "kobo/ssh/ssh_keys.h"

#include <libssh/libssh.h>

#include <cstdlib>

#include "base/file_read.h"
#include "base/utf8.h"
#include "base/white_space.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

// Key files and client configurations are a few kilobytes; anything larger is not one.
constexpr std::size_t kMaxSshFileBytes = 1 << 20;

// Lossy conversion changes invalid bytes, so text that comes back unchanged was valid.
bool is_utf8(std::string_view bytes) { return utf8_lossy(bytes) == bytes; }

fs::path ssh_folder() {
  auto home = home_folder();
  return home ? *home / ".ssh" : fs::path(".ssh");
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Glob match of the whole text: "*" any run, "?" one character, ASCII case ignored.
bool pattern_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  // Position of the last "*" and of the text where its run currently ends. On a mismatch the run
  // grows by one character and matching resumes after the star. For "*.10" and "1.10.10", the
  // first ".10" uses up the pattern with text left over, so the run grows to "1.10" and the second
  // ".10" matches to the end.
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || ascii_lower(pattern[p]) == ascii_lower(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so any pattern left other than stars means no match.
  return p == pattern.size();
}

bool host_line_applies(std::string_view patterns, std::string_view address) {
  bool matched = false;
  while (!(patterns = trim_white_space(patterns)).empty()) {
    const SpaceAt space = find_white_space(patterns);
    std::string_view pattern = patterns.substr(0, space.pos);
    patterns = space.pos == std::string_view::npos ? std::string_view() : patterns.substr(space.pos + space.len);
    if (pattern.front() == '!') {
      if (pattern_matches(pattern.substr(1), address)) return false;
    } else if (pattern_matches(pattern, address)) {
      matched = true;
    }
  }
  return matched;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The value after the keyword: trimmed, one leading "=" dropped, one pair of quotes removed.
std::string_view config_value(std::string_view rest) {
  rest = trim_white_space(rest);
  if (!rest.empty() && rest.front() == '=') rest = trim_white_space(rest.substr(1));
  // The length check keeps a lone quote character from counting as both ends of a pair.
  if (rest.size() >= 2 && (rest.front() == '"' || rest.front() == '\'') && rest.back() == rest.front()) {
    rest = rest.substr(1, rest.size() - 2);
  }
  return rest;
}

}  // namespace

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !is_utf8(home)) return std::nullopt;
  return fs::path(home);
}

fs::path default_ssh_key_path() { return ssh_folder() / "id_ed25519"; }

std::vector<fs::path> default_ssh_key_paths() {
  std::vector<fs::path> found;
  for (const char* name : {"id_ed25519", "id_rsa", "id_ecdsa"}) {
    fs::path path = ssh_folder() / name;
    std::error_code ec;
    // The error_code form does not throw, so a folder that cannot be read just yields no keys.
    if (fs::is_regular_file(path, ec)) found.push_back(std::move(path));
  }
  return found;
}

std::optional<std::string> read_ssh_config() {
  auto home = home_folder();
  // An empty home would turn the path into .ssh/config relative to the working folder.
  if (!home || home->empty()) return std::nullopt;
  auto text = read_regular_file(*home / ".ssh" / "config", kMaxSshFileBytes, FileOwner::Outside);
  if (!text || !is_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::vector<std::string> identity_files_for_host(std::string_view config, std::string_view address) {
  std::vector<std::string> found;
  bool applies = true;  // lines before the first Host line apply to every address
  while (!config.empty()) {
    const std::size_t nl = config.find('\n');
    std::string_view line = config.substr(0, nl);
    config = nl == std::string_view::npos ? std::string_view() : config.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;

    const SpaceAt space = find_white_space(line);
    // The keyword ends at the first white space or "=", whichever comes first. "IdentityFile=~/k"
    // splits at 12 and skips 1, giving "~/k"; "Host = x" splits at the space, and config_value
    // drops the "=". With neither, both positions are npos and the value is empty.
    const std::size_t split = std::min(space.pos, line.find('='));
    const std::size_t skip = split == space.pos ? space.len : 1;
    const std::string keyword = lower_ascii(line.substr(0, split));
    const std::string_view value =
        config_value(split == std::string_view::npos ? std::string_view() : line.substr(split + skip));
    if (keyword == "host") {
      // Each Host line replaces the previous decision, which also ends a Match block.
      applies = host_line_applies(value, address);
    } else if (keyword == "match") {
      applies = false;
    } else if (keyword == "identityfile" && applies && !value.empty()) {
      found.emplace_back(value);
    }
  }
  return found;
}

fs::path expand_tilde(std::string_view text) {
  if (text == "~") return home_folder().value_or(fs::path());
  // The slash is cut off with the tilde, because joining an absolute path would discard the home
  // folder. "~name/key" is not expanded.
  if (text.substr(0, 2) == "~/") return home_folder().value_or(fs::path()) / text.substr(2);
  return fs::path(text);
}

void KeyDeleter::operator()(ssh_key_struct* key) const { ssh_key_free(key); }

namespace {

// Declines every pass phrase request. Without a callback, OpenSSL would ask for the pass phrase
// of an encrypted PEM key on the terminal and wait there for good.
int no_pass_phrase(const char*, char*, std::size_t, int, int, void*) { return -1; }

}  // namespace

LoadedKey load_private_key(const fs::path& path) {
  auto text = read_regular_file(path, kMaxSshFileBytes, FileOwner::Outside);
  if (!text || !is_utf8(*text)) return nullptr;
  ssh_key key = nullptr;
  // No pass phrase: an encrypted key simply fails to load.
  if (ssh_pki_import_privkey_base64(text->c_str(), nullptr, no_pass_phrase, nullptr, &key) != SSH_OK || !key) {
    return nullptr;
  }
  // The key type is only declared in the header, so the pointer carries the deleter that calls
  // libssh.
  return LoadedKey(key, KeyDeleter{});
}

std::string key_file_label(const fs::path& path) {
  fs::path last;
  for (const auto& part : path) {
    // Skips "." and the empty part a trailing slash leaves, so "keys/./" is labelled "keys". For
    // "/" or a path ending in "..", the whole path is used.
    if (!part.empty() && part != ".") last = part;
  }
  const bool named = !last.empty() && last != ".." && last != path.root_path();
  return utf8_lossy((named ? last : path).native());
}

}  // namespace shelvix
