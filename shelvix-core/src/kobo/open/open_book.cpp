#include "kobo/open/open_book.h"

#include <utility>
#include <vector>

#include "base/utf8.h"
#include "base/white_space.h"
#include "kobo/book_match.h"
#include "kobo/book_resolve.h"
#include "kobo/device_index.h"
#include "kobo/device_path.h"
#include "kobo/koreader_launch.h"
#include "kobo/ssh/ssh_session.h"

namespace shelvix {
namespace {

constexpr std::int32_t kNoAnswerCode = 7;

bool is_missing(const ResolveAnswer& answer) {
  const auto* outcome = std::get_if<KoboOpenOutcome>(&answer);
  return outcome && std::holds_alternative<KoboMissing>(*outcome);
}

// One open's working values, its conversation with the device and its list of device paths.
struct OpenSearch {
  KoboLink link;
  ResolveContext context;  // the library, the texts and the count of the list in use
  std::vector<std::string> paths;
  bool listed = false;  // the device was listed during this open: listing again tells nothing new

  asio::awaitable<ResolveAnswer> resolve() {
    KoboMatches matches = match_kobo_books(paths, context.title, context.author);
    context.path_count = paths.size();
    // `matches` points into `paths`, which stays put while the resolution runs. Each call is
    // made before it is awaited: GCC 12 mishandles temporaries inside a co_await.
    auto resolving = kobo_resolve_book_path(context, std::move(matches));
    co_return co_await std::move(resolving);
  }

  // Lists the device again; the new list, empty when the device holds no book, replaces the one
  // in use and is kept (save_kobo_index keeps no empty one).
  asio::awaitable<std::optional<KoboFailed>> refresh() {
    auto listing = kobo_list_books(link);
    auto listed_now = co_await std::move(listing);
    if (!listed_now) co_return std::move(listed_now.error());
    listed = true;
    paths = std::move(*listed_now);
    save_kobo_index(paths);
    co_return std::nullopt;
  }

  asio::awaitable<CommandOutput> run(ShellCommand command, std::uint64_t timeout_secs) {
    auto call = link.run(std::move(command), timeout_secs);
    co_return co_await std::move(call);
  }
};

}  // namespace

std::optional<KoboFailed> wake_check_failure(const CommandOutput& out, const std::string& ip) {
  if (out.code == 0 && ascii_lower(out.output).find("ok") != std::string::npos) return std::nullopt;
  if (out.code == kExitLoginFailed) return KoboFailed{out.output, out.code};
  const std::int32_t code = out.code == 0 ? kNoAnswerCode : out.code;
  // What a step that ran out of time collected is no answer, and its "(timed out)" no text for
  // the user.
  if (out.code == kExitTimedOut || trim_white_space(out.output).empty()) {
    return KoboFailed{"Kobo is sleeping or unreachable at " + ip + " — press power button to wake, then try again.", code};
  }
  if (out.output.find("sleeping") != std::string::npos) return KoboFailed{out.output, code};
  return KoboFailed{"Kobo is sleeping or unreachable at " + ip + " — press power button to wake.\n" + out.output, code};
}

bool reports_book_exists(std::string_view output) {
  while (true) {
    if (output.starts_with("exists:")) return true;
    const std::size_t end = output.find('\n');
    if (end == std::string_view::npos) return false;
    output.remove_prefix(end + 1);
  }
}

asio::awaitable<KoboOpenOutcome> kobo_open_book(std::string ip, SshAuth auth, std::string title, std::string author,
                                                std::optional<LibraryBook> library) {
  // Its steps share one connection (the wake check makes it).
  OpenSearch search{KoboLink(std::move(ip), std::move(auth)), {}, {}, false};
  auto waking = search.run(shell_code("echo ok"), kWakeTimeoutSecs);
  const CommandOutput wake = co_await std::move(waking);
  if (auto asleep = wake_check_failure(wake, search.link.ip())) co_return std::move(*asleep);

  ResolveContext& context = search.context;
  context.title = std::string(trim_white_space(title));
  context.author = std::string(trim_white_space(author));
  context.surname = author_surname(context.author);
  context.predicted =
      predict_kobo_path(context.title, author_sort_form(context.author), author_display_form(context.author));
  context.library = std::move(library);

  auto checking = search.run(book_exists_command(context.predicted), kPredictedCheckTimeoutSecs);
  const CommandOutput check = co_await std::move(checking);
  if (reports_book_exists(check.output)) {
    auto launching = search.run(koreader_launch_command(context.predicted), kLaunchTimeoutSecs);
    const CommandOutput out = co_await std::move(launching);
    if (out.code == 0) co_return KoboOpened{context.predicted, out.output};
    co_return launch_failure(context.predicted, out);
  }

  if (auto indexed = load_kobo_index()) {
    search.paths = std::move(*indexed);
  } else {
    // An empty list is a device without books: the book is then missing, and its copy offered.
    auto listing = kobo_list_books(search.link);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::move(listed.error());
    search.paths = std::move(*listed);
    search.listed = true;
  }
  save_kobo_index(search.paths);

  auto resolving = search.resolve();
  ResolveAnswer answer = co_await std::move(resolving);
  if (is_missing(answer)) {
    if (auto failed = co_await search.refresh()) co_return std::move(*failed);
    auto again = search.resolve();
    answer = co_await std::move(again);
  }

  // A kept list can name a file that was moved or deleted since (or one of another device):
  // when the launch finds no file there, list the device once and look again.
  for (;;) {
    if (auto* outcome = std::get_if<KoboOpenOutcome>(&answer)) co_return std::move(*outcome);
    const std::string path = std::get<std::string>(answer);
    auto launching = search.run(koreader_launch_command(path), kLaunchTimeoutSecs);
    const CommandOutput out = co_await std::move(launching);
    if (out.code == 0) co_return KoboOpened{path, out.output};
    if (search.listed || !launch_found_no_book(out.code, out.output)) co_return launch_failure(path, out);
    if (auto failed = co_await search.refresh()) co_return std::move(*failed);
    auto again = search.resolve();
    answer = co_await std::move(again);
  }
}

}  // namespace shelvix
