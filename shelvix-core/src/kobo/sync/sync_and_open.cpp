#include "kobo/sync/sync_and_open.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/blocking.h"
#include "base/white_space.h"
#include "kobo/device_index.h"
#include "kobo/koreader_launch.h"
#include "kobo/ssh/shell_command.h"
#include "kobo/ssh/ssh_session.h"
#include "kobo/sync/push_epub.h"
#include "kobo/sync/sync_book.h"
#include "kobo/sync/sync_progress.h"

namespace shelvix {
namespace {

constexpr std::int32_t kSyncFailedCode = 1;
constexpr std::int32_t kNoSuchCommand = 127;
constexpr std::string_view kPartialPrefix = "partial:";
constexpr std::string_view kPresentPrefix = "present:";

// Copies in flight, by device and destination. A second copy of the same book would resume
// from the first one's growing partial file and go on appending after the first had moved it.
class CopySlots {
 public:
  void take(const std::string& key) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return busy_.count(key) == 0; });
    busy_.insert(key);
  }
  void give_back(const std::string& key) {
    {
      std::lock_guard lock(mutex_);
      busy_.erase(key);
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<std::string> busy_;
};

CopySlots& copy_slots() {
  static CopySlots slots;
  return slots;
}

class CopySlot {
 public:
  explicit CopySlot(std::string key) : key_(std::move(key)) {}
  CopySlot(CopySlot&& other) noexcept : key_(std::move(other.key_)), held_(std::exchange(other.held_, false)) {}
  CopySlot& operator=(CopySlot&&) = delete;
  ~CopySlot() {
    if (held_) copy_slots().give_back(key_);
  }

 private:
  std::string key_;
  bool held_ = true;
};

// Waits on a thread of its own, so a copy that waits holds none of the runtime's.
asio::awaitable<CopySlot> hold_copy_slot(std::string key) {
  auto waiting = on_own_thread([key = std::move(key)] {
    copy_slots().take(key);
    return CopySlot(key);
  });
  co_return co_await std::move(waiting);
}

// The device's own words where it said any (a missing command named), else the link's text.
SyncError step_failed(const CommandOutput& out) {
  if (out.code > 0) {
    std::string said = device_complaint(out.output);
    if (!said.empty()) return SyncError::other(std::move(said));
  }
  return SyncError::other(out.output);
}


// Free bytes that count for `book`: a partial file of it is either resumed (its bytes are
// there already) or removed (its room comes back), so its size counts as free.
asio::awaitable<Result<std::uint64_t, SyncError>> room_for(KoboLink& link, const SyncBook& book) {
  auto asking = link.run(free_space_command(book.dest), kSyncStepTimeoutSecs);
  const CommandOutput df = co_await std::move(asking);
  const std::uint64_t partial = partial_bytes_reported(df.output);
  std::uint64_t kib = onboard_free_kib(df.output);
  if (df.code == kNoSuchCommand) co_return fail(step_failed(df));
  if (df.code != 0) {
    // A df without the POSIX form: its own form.
    auto asking_again = link.run(kFreeSpaceFallbackCommand, kSyncStepTimeoutSecs);
    const CommandOutput plain = co_await std::move(asking_again);
    if (plain.code != 0) co_return fail(step_failed(plain));
    kib = onboard_free_kib(plain.output);
  }
  const std::uint64_t free_bytes = kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024;
  co_return free_bytes > UINT64_MAX - partial ? UINT64_MAX : free_bytes + partial;
}

// The device side up to the copy's end: room, folder, what stands at the destination, the bytes.
asio::awaitable<Result<std::monostate, SyncError>> put_on_device(KoboLink& link, const SyncBook& book) {
  auto measuring = room_for(link, book);
  auto room = co_await std::move(measuring);
  if (!room) co_return fail(std::move(room.error()));
  if (*room < book.epub.size() + kSyncHeadroomBytes) co_return fail(SyncError{SyncError::Kind::StorageFull, {}});

  auto checking = link.run(folder_check_command(book.dest), kSyncStepTimeoutSecs);
  const CommandOutput folder = co_await std::move(checking);
  if (folder.code != 0) co_return fail(step_failed(folder));
  const DestinationFound found = destination_reported(folder.output);
  if (found.kind == DestinationFound::Kind::File && found.size == book.epub.size()) {
    co_return fail(SyncError{SyncError::Kind::AppearedOnDevice, {}});
  }
  // Another edition, or another book of the same title and author: never replaced, never opened.
  if (found.kind != DestinationFound::Kind::Absent) co_return fail(SyncError{SyncError::Kind::OtherFileOnDevice, book.dest});

  auto pushing = kobo_push_epub(link, book.dest, book.epub);
  auto pushed = co_await std::move(pushing);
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

ShellCommand free_space_command(std::string_view dest) {
  const ShellCommand p = shell_word(partial_path(dest));
  return shell_command("df -Pk /mnt/onboard 2>&1; s=$?; echo \"partial:$(if [ -f {} ] && [ ! -L {} ]; then {}; fi)\"; (exit $s)",
                       p, p, device_file_size(p));
}

std::uint64_t onboard_free_kib(std::string_view df_output) {
  std::vector<std::string_view> last, onboard;
  for (std::string_view line : trimmed_lines(df_output)) {
    if (line.starts_with(kPartialPrefix)) continue;
    auto words = split_white_space(line);
    if (onboard.empty() && words.back() == "/mnt/onboard") onboard = words;
    last = std::move(words);
  }
  if (!onboard.empty()) return onboard.size() < 4 ? 0 : parse_unsigned_decimal(onboard[onboard.size() - 3]).value_or(0);
  if (last.size() < 4) return 0;
  return parse_unsigned_decimal(last[3]).value_or(0);
}

std::uint64_t partial_bytes_reported(std::string_view output) {
  for (std::string_view line : trimmed_lines(output)) {
    if (line.starts_with(kPartialPrefix)) return parse_unsigned_decimal(line.substr(kPartialPrefix.size())).value_or(0);
  }
  return 0;
}

ShellCommand folder_check_command(std::string_view dest) {
  const auto slash = dest.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : dest.substr(0, slash);
  const ShellCommand d = shell_word(dest);
  return shell_command(
      "mkdir -p {} 2>&1 && if [ -f {} ] && [ ! -L {} ]; then echo \"present:$({})\"; elif [ -e {} ] || [ -L {} ]; then "
      "echo other; else echo absent; fi",
      folder, d, d, device_file_size(d), d, d);
}

DestinationFound destination_reported(std::string_view output) {
  for (std::string_view line : trimmed_lines(output)) {
    if (line == "other") return {DestinationFound::Kind::Other, 0};
    if (line.starts_with(kPresentPrefix)) {
      // A size that cannot be read is no size of the book's.
      const auto size = parse_unsigned_decimal(line.substr(kPresentPrefix.size()));
      return size ? DestinationFound{DestinationFound::Kind::File, *size} : DestinationFound{DestinationFound::Kind::Other, 0};
    }
  }
  return {};
}

asio::awaitable<KoboOpenOutcome> kobo_sync_and_open(std::string ip, SshAuth auth, LibraryLocation library,
                                                    std::int64_t book_id) {
  set_sync_progress(0, 0);
  reset_sync_timings();

  auto loading = load_sync_book(std::move(library), book_id);
  auto book = co_await std::move(loading);
  if (!book) co_return KoboFailed{sync_failed_message(book.error()), kSyncFailedCode};

  // One copy of a book to a device at a time: the second finds the first one's book in place.
  auto holding = hold_copy_slot(ip + '\n' + book->dest);
  const CopySlot slot = co_await std::move(holding);

  KoboLink link(std::move(ip), std::move(auth));
  auto putting = put_on_device(link, *book);
  auto put = co_await std::move(putting);
  if (!put) co_return KoboFailed{sync_failed_message(put.error()), kSyncFailedCode};

  add_to_index(book->dest);

  ShellCommand launch = koreader_launch_command(book->dest);
  auto launching = link.run(std::move(launch), kLaunchTimeoutSecs);
  const CommandOutput launched = co_await std::move(launching);
  if (launched.code != 0) co_return KoboFailed{"Synced but failed to open on Kobo: " + launched.output, launched.code};
  co_return KoboOpened{book->dest, launched.output};
}

}  // namespace shelvix
