#include "kobo/sync/sync_and_open.h"

#include <algorithm>
#include <vector>

#include "base/white_space.h"
#include "kobo/device_index.h"
#include "kobo/koreader_launch.h"
#include "kobo/ssh/shell_quote.h"
#include "kobo/ssh/ssh_session.h"
#include "kobo/sync/push_epub.h"
#include "kobo/sync/sync_book.h"
#include "kobo/sync/sync_progress.h"

namespace shelvix {
namespace {

constexpr std::int32_t kSyncFailedCode = 1;

// The device side up to the copy's end: room, folder, absence, the bytes.
asio::awaitable<Result<std::monostate, SyncError>> put_on_device(const std::string& ip, const SshAuth& auth,
                                                                 const SyncBook& book) {
  std::string free_space(kFreeSpaceCommand);
  const CommandOutput df = co_await ssh_run_command(ip, auth, std::move(free_space), kSyncStepTimeoutSecs);
  if (df.code != 0) co_return fail(SyncError::other(df.output));
  const std::uint64_t kib = onboard_free_kib(df.output);
  const std::uint64_t free_bytes = kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024;
  if (free_bytes < book.epub.size() + kSyncHeadroomBytes) co_return fail(SyncError{SyncError::Kind::StorageFull, {}});

  std::string check = folder_check_command(book.dest);
  const CommandOutput folder = co_await ssh_run_command(ip, auth, std::move(check), kSyncStepTimeoutSecs);
  if (folder.code != 0) co_return fail(SyncError::other(folder.output));
  if (folder.output.find("present") != std::string::npos) {
    co_return fail(SyncError{SyncError::Kind::AppearedOnDevice, {}});
  }

  auto pushed = co_await kobo_push_epub(ip, auth, book.dest, book.epub);
  if (!pushed) co_return fail(SyncError::other(std::move(pushed.error())));
  co_return std::monostate{};
}

void add_to_index(const std::string& dest) {
  std::vector<std::string> paths = load_kobo_index().value_or(std::vector<std::string>{});
  if (std::find(paths.begin(), paths.end(), dest) != paths.end()) return;
  paths.push_back(dest);
  save_kobo_index(paths);
}

}  // namespace

std::uint64_t onboard_free_kib(std::string_view df_output) {
  std::vector<std::string_view> last, onboard;
  for (std::string_view rest = df_output; !rest.empty();) {
    const auto end = rest.find('\n');
    auto words = split_white_space(rest.substr(0, end));
    if (!words.empty()) {
      if (onboard.empty() && words.back() == "/mnt/onboard") onboard = words;
      last = std::move(words);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const auto& chosen = onboard.empty() ? last : onboard;
  if (chosen.size() < 4) return 0;
  return parse_unsigned_decimal(chosen[3]).value_or(0);
}

std::string folder_check_command(std::string_view dest) {
  const auto slash = dest.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : dest.substr(0, slash);
  return "mkdir -p " + shell_quoted_word(folder) + " && if [ -f " + shell_quoted_word(dest) +
         " ]; then echo present; else echo absent; fi";
}

asio::awaitable<KoboOpenOutcome> kobo_sync_and_open(SshAuth auth, LibraryLocation library, std::string ip,
                                                    std::int64_t book_id) {
  set_sync_progress(0, 0);
  reset_sync_timings();

  auto loading = load_sync_book(std::move(library), book_id);
  auto book = co_await std::move(loading);
  if (!book) co_return KoboFailed{sync_failed_message(book.error()), kSyncFailedCode};

  auto putting = put_on_device(ip, auth, *book);
  auto put = co_await std::move(putting);
  if (!put) co_return KoboFailed{sync_failed_message(put.error()), kSyncFailedCode};

  add_to_index(book->dest);

  std::string launch = koreader_launch_command(book->dest);
  const CommandOutput launched = co_await ssh_run_command(ip, auth, std::move(launch), kLaunchTimeoutSecs);
  if (launched.code != 0) co_return KoboFailed{"Synced but failed to open on Kobo: " + launched.output, launched.code};
  co_return KoboOpened{book->dest, launched.output};
}

}  // namespace shelvix
