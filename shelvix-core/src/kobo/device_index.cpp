/*
 * Gets the device's book paths over the link and keeps them in a local index. A listing goes
 * through the parser first; an empty one leads to a second command that asks whether the storage
 * is mounted, so that no books and no storage get different answers. Loading the index filters its
 * lines again, since the file may have changed since it was saved.
 */
#include "kobo/device_index.h"

#include "base/utf8.h"
#include "base/white_space.h"
#include "kobo/data_files.h"
#include "kobo/device_path.h"
#include "kobo/ssh/ssh_session.h"

namespace shelvix {
namespace {

bool breaks_line(std::string_view path) {
  // The bytes are read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative
  // and count as control characters.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  // NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR
  return path.find("\xC2\x85") != std::string_view::npos || path.find("\xE2\x80\xA8") != std::string_view::npos ||
         path.find("\xE2\x80\xA9") != std::string_view::npos;
}

bool has_dot_step(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view step = path.substr(0, slash);
    // Compares whole steps, so "a/../b" is caught while a name such as "a..b" passes. The last
    // step, which has no slash after it, is checked before the loop ends.
    if (step == "." || step == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

constexpr std::string_view kListingFailed = "Failed to list books on Kobo: ";

KoboFailed listing_failed(std::string what, std::int32_t code) { return {std::string(kListingFailed) + what, code}; }

// The status of a listing step that did not end as its command should: what the link says,
// else `otherwise` with the status filled in.
KoboFailed step_failed(const CommandOutput& out, std::string_view otherwise) {
  if (auto trouble = link_trouble_text(out)) return listing_failed(std::move(*trouble), out.code);
  return listing_failed(std::string(otherwise) + std::to_string(out.code) + " — try again.", out.code);
}

}  // namespace

Result<std::vector<std::string>, KoboFailed> parse_book_listing(const CommandOutput& out) {
  // A non-zero status is tolerated when the output still holds the device root and ".epub", so a
  // partly failed search keeps the books it found.
  const bool lists_books = out.output.find(kDeviceRoot) != std::string::npos && out.output.find(".epub") != std::string::npos;
  if (out.code != 0 && !lists_books) return fail(step_failed(out, "the search for book files ended with status "));
  std::vector<std::string> paths;
  for (std::string_view line : trimmed_lines(out.output)) {
    // Lines that do not start with a slash, such as messages mixed into the output, are skipped.
    // Calling front() needs trimmed_lines to yield no empty line.
    if (line.front() == '/') paths.emplace_back(line);
  }
  return paths;
}

Result<bool, KoboFailed> onboard_mount_answer(const CommandOutput& out) {
  if (out.code == 0) {
    for (std::string_view line : trimmed_lines(out.output)) {
      // The whole line is compared, because "not mounted" also contains "mounted". Status 0
      // without either line counts as a failure, not as unmounted.
      if (line == "mounted") return true;
      if (line == "not mounted") return false;
    }
  }
  return fail(step_failed(out, "the Kobo did not say whether /mnt/onboard is mounted, status "));
}

asio::awaitable<Result<std::vector<std::string>, KoboFailed>> kobo_list_books(KoboLink& link) {
  auto listing = link.run(kListBooksCommand, kListingTimeoutSecs);
  const CommandOutput out = co_await std::move(listing);
  auto paths = parse_book_listing(out);
  // Returns early for a failure as well as for a non-empty list; just a successful but empty
  // listing goes on to the mount check.
  if (!paths || !paths->empty()) co_return paths;
  // Nothing listed: a device without books, or one whose storage is not there, which a copy
  // must never be offered for.
  auto checking = link.run(kOnboardMountedCommand, kMountCheckTimeoutSecs);
  const CommandOutput check = co_await std::move(checking);
  auto mounted = onboard_mount_answer(check);
  if (!mounted) co_return fail(std::move(mounted.error()));
  if (!*mounted) co_return fail(KoboFailed{"No books found on Kobo (find returned empty) — is /mnt/onboard mounted?", 1});
  co_return paths;
}

asio::awaitable<Result<std::vector<std::string>, KoboFailed>> kobo_list_books(std::string ip, SshAuth auth) {
  // The link lives in this coroutine's frame, so it outlasts the inner coroutine, which holds it
  // by reference.
  KoboLink link(std::move(ip), std::move(auth));
  auto listing = kobo_list_books(link);
  co_return co_await std::move(listing);
}

std::optional<std::string_view> index_line_path(std::string_view line) {
  if (!line.starts_with(kDeviceRoot) || line.size() == kDeviceRoot.size()) return std::nullopt;
  if (breaks_line(line) || has_dot_step(line.substr(1))) return std::nullopt;
  return line;
}

std::optional<std::vector<std::string>> load_kobo_index() {
  const auto text = read_kobo_data_file(kobo_data_file(kKoboIndexName));
  // Invalid UTF-8 rejects the whole index, whereas a bad path further down costs just its own
  // line.
  if (!text || !utf8_valid(*text)) return std::nullopt;
  std::vector<std::string> paths;
  for (std::string_view line : trimmed_lines(*text)) {
    if (auto path = index_line_path(line)) paths.emplace_back(*path);
  }
  if (paths.empty()) return std::nullopt;
  return paths;
}

void save_kobo_index(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::string text;
  for (const std::string& path : paths) {
    text += path;
    text += '\n';
  }
  write_kobo_data_file(kobo_data_file(kKoboIndexName), text);
}

}  // namespace shelvix
