/*
 * Turns a library book id into a book open on the Kobo, reporting each way it can fail as an
 * outcome with a message and a code. The book is loaded first, then one link and one guard carry
 * the lock, the look at the destination, the room check and the copy; the index update and the
 * launch come last. Device commands print tagged lines such as "partial:" and "present:", which
 * the parsers at the end turn into numbers and kinds. The steps must keep their order, as those
 * between taking and releasing the lock rely on holding it.
 */
#include "kobo/sync/sync_and_open.h"

#include <algorithm>
#include <utility>
#include <vector>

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

// Code of an outcome that fails before the launch; a failed launch passes on the device's own code
// instead.
constexpr std::int32_t kSyncFailedCode = 1;
// The shell's status for a command it could not find.
constexpr std::int32_t kNoSuchCommand = 127;
constexpr std::string_view kPartialPrefix = "partial:";
constexpr std::string_view kPresentPrefix = "present:";

SyncError step_failed(const CommandOutput& out) { return SyncError::other(copy_step_failed(out)); }

// Free bytes that count for `book`: a partial file of it is either resumed (its bytes are
// there already) or removed (its room comes back), so its size counts as free.
asio::awaitable<Result<std::uint64_t, SyncError>> room_for(KoboLink& link, const SyncBook& book,
                                                           const CopyGuard& guard) {
  auto asking = guard.step(link, free_space_command(book.dest), kSyncStepTimeoutSecs);
  const CommandOutput df = co_await std::move(asking);
  // Read from the first reply even when df failed, because the command prints the partial line
  // either way; the fallback command prints none.
  const std::uint64_t partial = partial_bytes_reported(df.output);
  std::uint64_t kib = onboard_free_kib(df.output);
  // Only a df that ran and refused goes on to the fallback. A missing command, a broken link or a
  // timeout ends the step here.
  if (df.code == kNoSuchCommand || df.code < 0 || df.code == kExitTimedOut) co_return fail(step_failed(df));
  if (df.code != 0) {
    // A df without the POSIX form: its own form.
    auto asking_again = guard.step(link, shell_code(kFreeSpaceFallbackCommand), kSyncStepTimeoutSecs);
    const CommandOutput plain = co_await std::move(asking_again);
    if (plain.code != 0) co_return fail(step_failed(plain));
    kib = onboard_free_kib(plain.output);
  }
  // Both steps stop at the maximum instead of wrapping round to a small number. With 2048 KiB free
  // and a partial file of 524288 bytes, the result is 2097152 + 524288 = 2621440.
  const std::uint64_t free_bytes = kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024;
  co_return free_bytes > UINT64_MAX - partial ? UINT64_MAX : free_bytes + partial;
}

// Whether the file at the destination, of the book's size, is this very book.
asio::awaitable<Result<bool, SyncError>> is_the_book(KoboLink& link, const SyncBook& book, const CopyGuard& guard) {
  const std::uint64_t size = book.epub.size();
  auto hashing = guard.step(link, part_digests_command(shell_word(book.dest), size, true),
                            guard.timeouts().read_timeout_secs(size));
  const CommandOutput out = co_await std::move(hashing);
  // A link that failed says nothing about the file, so it is an error. Any other non-zero status,
  // or a part without a digest, means "not this book", and the caller then refuses to replace the
  // file.
  if (out.code < 0 || out.code == kExitTimedOut || out.code == kExitLoginFailed) co_return fail(step_failed(out));
  co_return out.code == 0 && part_digests_match(out.output, book.epub).value_or(false);
}

// The device side up to the book being in place, under the destination's lock: what stands at
// the destination first (the book itself needs no room), then room, then the bytes.
asio::awaitable<Result<std::monostate, SyncError>> put_on_device(KoboLink& link, const SyncBook& book,
                                                                 CopyGuard& guard) {
  // The folder check travels inside the command that takes the lock, so its answer is about a
  // destination already held. The lock's result is judged before the exit code, since each way of
  // not getting it has its own message.
  auto taking = link.run(guard.take(folder_check_command(book.dest)), guard.take_timeout_secs());
  const CommandOutput taken = co_await std::move(taking);
  const LockTaken lock = guard.taken(taken.output);
  if (lock.kind == LockTaken::Kind::Busy) co_return fail(SyncError{SyncError::Kind::CopyInProgress, {}});
  if (lock.kind == LockTaken::Kind::Unusable) co_return fail(SyncError::other(lock.sentence));
  if (lock.kind == LockTaken::Kind::NotAnswered) co_return fail(SyncError::other(first_copy_step_failed(taken)));
  if (taken.code != 0) co_return fail(step_failed(taken));
  const DestinationFound found = destination_reported(taken.output);
  // Equal size is the cheap test that decides whether hashing the whole file on the device is
  // worthwhile.
  if (found.kind == DestinationFound::Kind::File && found.size == book.epub.size()) {
    auto checking = is_the_book(link, book, guard);
    auto same = co_await std::move(checking);
    if (!same) co_return fail(std::move(same.error()));
    if (*same) {
      set_sync_progress(book.epub.size(), book.epub.size());
      co_return std::monostate{};
    }
  }
  // Another edition, or another book of the same title and author: never replaced, never opened.
  if (found.kind != DestinationFound::Kind::Absent) co_return fail(SyncError{SyncError::Kind::OtherFileOnDevice, book.dest});

  auto measuring = room_for(link, book, guard);
  auto room = co_await std::move(measuring);
  if (!room) co_return fail(std::move(room.error()));
  // Exactly enough passes. A 5 MiB book needs 6 MiB; with 2 MiB of it already in a partial file, 4
  // MiB of free space will do.
  if (*room < book.epub.size() + kSyncHeadroomBytes) co_return fail(SyncError{SyncError::Kind::StorageFull, {}});

  auto pushing = kobo_push_epub(link, book.dest, book.epub, guard);
  auto pushed = co_await std::move(pushing);
  if (!pushed) co_return fail(SyncError::other(std::move(pushed.error())));
  co_return std::monostate{};
}

// A path already listed leaves the index unsaved. An index that yields no value counts as empty,
// so the saved list then holds this path alone.
void add_to_index(const std::string& dest) {
  std::vector<std::string> paths = load_kobo_index().value_or(std::vector<std::string>{});
  if (std::find(paths.begin(), paths.end(), dest) != paths.end()) return;
  paths.push_back(dest);
  save_kobo_index(paths);
}

}  // namespace

ShellCommand free_space_command(std::string_view dest) {
  const ShellCommand p = shell_word(partial_path(dest));
  // df's status is kept in s at once, since the echo would overwrite it. The subshell hands it
  // back as the line's status without ending the shell itself.
  return shell_command("df -Pk /mnt/onboard 2>&1; s=$?; echo \"partial:$(if [ -f {} ] && [ ! -L {} ]; then {}; fi)\"; (exit $s)",
                       p, p, device_file_size(p));
}

std::uint64_t onboard_free_kib(std::string_view df_output) {
  std::vector<std::string_view> last, onboard;
  for (std::string_view line : trimmed_lines(df_output)) {
    if (line.starts_with(kPartialPrefix)) continue;
    auto words = split_white_space(line);
    // Copied before the words are moved into last below; the first matching line wins. In "fs 7000
    // 2000 5000 29% /mnt/onboard" the third word from the end is 5000, and it still is when "fs"
    // stands on a line of its own.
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

// For "/mnt/onboard/Books/A.epub" the folder made is "/mnt/onboard/Books". If mkdir fails, nothing
// is reported and the status is not 0. The extra -L test is needed because -e follows links and so
// misses a dangling one.
ShellCommand folder_check_command(std::string_view dest) {
  const auto slash = dest.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : dest.substr(0, slash);
  const ShellCommand d = shell_word(dest);
  return shell_command(
      "mkdir -p {} 2>&1 && if [ -f {} ] && [ ! -L {} ]; then echo \"present:$({})\"; elif [ -e {} ] || [ -L {} ]; then "
      "echo other; else echo absent; fi",
      folder, d, d, device_file_size(d), d, d);
}

// Output without a report line reads as Absent, so callers must rule out a failed command by its
// status first, as put_on_device does.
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
                                                    std::int64_t book_id, CopyTimeouts timeouts) {
  // Cleared before anything can fail, so that counters of an earlier copy are not taken for this
  // one's.
  set_sync_progress(0, 0);
  reset_sync_timings();

  auto loading = load_sync_book(std::move(library), book_id);
  auto book = co_await std::move(loading);
  if (!book) co_return KoboFailed{sync_failed_message(book.error()), kSyncFailedCode};

  // Made only once the book has loaded. Book, link and guard live in this coroutine until it ends,
  // which the awaited steps need because they hold references to them.
  KoboLink link(std::move(ip), std::move(auth));
  CopyGuard guard(book->dest, timeouts);
  auto putting = put_on_device(link, *book, guard);
  auto put = co_await std::move(putting);
  if (!put) co_return KoboFailed{sync_failed_message(put.error()), kSyncFailedCode};

  // Done before the launch, so a book that was copied but failed to open is still listed.
  add_to_index(book->dest);

  // The lock goes back first: the reader started now is no job of the copy's.
  std::vector<ShellCommand> launch;
  launch.push_back(guard.release());
  launch.push_back(koreader_launch_command(book->dest));
  auto launching = link.run(std::move(launch), kLaunchTimeoutSecs);
  const CommandOutput launched = co_await std::move(launching);
  if (launched.code != 0) {
    co_return KoboFailed{"Synced but failed to open on Kobo: " + launch_failure_text(book->dest, launched),
                         launched.code};
  }
  co_return KoboOpened{book->dest, launched.output};
}

}  // namespace shelvix
