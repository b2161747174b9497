// Copying a generated library's book to the spare fake Kobo and opening it: the library read,
// the device's checks, the copy, the index and the launch, and each way the copy stops.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/runtime.h"
#include "calibre_fixture.h"
#include "base/data_dir.h"
#include "kobo/device_index.h"
#include "kobo/device_path.h"
#include "kobo/sync/copy_guard.h"
#include "kobo/sync/sync_and_open.h"
#include "kobo/sync/sync_book.h"
#include "kobo/sync/sync_progress.h"
#include "kobo_spare_lab.h"
#include "proc_stat.h"
#include "kobo_ssh_lab_support.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace shelvix {

// An outcome in a failure message, as the entry point answers it.
void PrintTo(const KoboOpenOutcome& outcome, std::ostream* os) { *os << kobo_open_result_json(outcome).dump(); }

namespace {

using testing::KoboSpareLab;
using testing::read_file;
using testing::write_file;


// Book ids of the generated library and what their EPUB holds.
constexpr std::int64_t kBook25MB = 1, kBookOneByte = 2, kBook3MiB = 3, kBookNoEpub = 4, kBookEmpty = 5, kBookCut = 6,
                         kBook14MiB = 8;
// A relay of the spare device's that can drop the link at a chosen byte.
constexpr const char* kRelayIp = "127.0.0.85";

std::optional<std::string> epub_of(std::int64_t id) {
  switch (id) {
    case kBook25MB: return testing::noise_bytes(2'500'000, 1);
    case kBookOneByte: return std::string("E");
    case kBook3MiB: return testing::noise_bytes(3u << 20, 3);
    case kBookNoEpub: return std::nullopt;
    case kBookEmpty: return std::string();
    case kBookCut: return testing::noise_bytes(9u << 20, 6);
    case kBook14MiB: return testing::noise_bytes(14u << 20, 8);
    default: return testing::noise_bytes(1000, static_cast<unsigned>(id));
  }
}


class SyncFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    LAB_OR_SKIP(lab, ::shelvix::testing::kobo_spare_lab());
    lab_ = lab;
    lab_.reset_launcher();
    testing::CalibreFixtureSpec spec;
    spec.books = 8;
    spec.epub = [](const testing::FixtureBook& b) { return epub_of(b.id); };
    fixture_ = testing::write_calibre_library(library_.path() / "Calibre Library", spec);
    lab_.remove_books();
  }
  void TearDown() override {
    fs::remove(lab_.onboard() / "filler");
    lab_.clear_profile();
  }


  // Where the copy puts the book: its predicted path from the library's own title and author.
  std::string dest_of(std::int64_t id, LibraryLocation library) const {
    auto book = block_on(load_sync_book(std::move(library), id));
    EXPECT_TRUE(book.ok());
    return book ? book->dest : std::string();
  }
  std::string dest_of(std::int64_t id) const { return dest_of(id, local()); }
  fs::path on_device(const std::string& dest) const { return lab_.tree / dest.substr(1); }
  // The folder of the device lock of copies to `dest`.
  fs::path lock_of(const std::string& dest) const { return lab_.tree / copy_lock_path(dest).substr(1); }
  // A book as its copy sees it: where it goes, its bytes and its lock.
  struct BookCopy {
    std::string dest, epub;
    fs::path lock;
  };
  BookCopy book_copy(std::int64_t id) const {
    const std::string dest = dest_of(id);
    return {dest, library_epub(id), lock_of(dest)};
  }
  // The size of the book's partial file on the device; 0 while there is none.
  std::uintmax_t part_size(const std::string& dest) const {
    std::error_code ec;
    const auto size = fs::file_size(on_device(dest + ".part"), ec);
    return ec ? 0 : size;
  }
  std::string library_epub(std::int64_t id) const {
    const auto& b = fixture_.books.at(static_cast<std::size_t>(id - 1));
    return read_file(fixture_.root / b.path / (b.file_name + ".epub"));
  }
  std::size_t logins() const { return lab_.logins(); }
  LibraryLocation local() const { return LocalLibrary{fixture_.root.string()}; }
  KoboOpenOutcome sync(std::int64_t id, LibraryLocation library) {
    return block_on(kobo_sync_and_open(lab_.ip, SshPassword{lab_.password}, std::move(library), id));
  }
  KoboOpenOutcome sync(std::int64_t id) { return sync(id, local()); }
  KoboFailed failed(const std::string& message) const { return KoboFailed{message, 1}; }
  // Once the copies are over: nothing runs on the device (its readers ended) and no name (nor
  // beat) is left in the book's lock.
  void expect_nothing_left(const fs::path& lock) const {
    ASSERT_TRUE(lab_.end_readers());
    EXPECT_EQ(lab_.jobs_left(60s), std::vector<std::string>());
    EXPECT_TRUE(testing::device_lock_free(lock)) << testing::device_lock_names(lock).size() << " names left";
  }

  testing::TempHome home_;
  testing::ScopedEnv no_agent_{"SSH_AUTH_SOCK", std::nullopt};
  testing::TempDir library_;
  testing::CalibreFixture fixture_;
  KoboSpareLab lab_;
};

TEST_F(SyncFlow, CopiesOpensAndIndexesTheBook) {
  for (const std::int64_t id : {kBook25MB, kBookOneByte, kBook3MiB}) {
    SCOPED_TRACE(id);
    const std::string dest = dest_of(id);
    const auto outcome = sync(id);
    const auto* opened = std::get_if<KoboOpened>(&outcome);
    ASSERT_NE(opened, nullptr) << kobo_open_result_json(outcome).dump();
    EXPECT_EQ(opened->path, dest);
    EXPECT_NE(opened->output.find("launched: " + dest), std::string::npos) << opened->output;
    EXPECT_EQ(read_file(on_device(dest)), library_epub(id));
    EXPECT_EQ(read_sync_counts().done, library_epub(id).size());
    EXPECT_EQ(read_sync_counts().total, library_epub(id).size());
    // The fake launcher records the exact path it was given.
    const std::string args = read_file(lab_.tree / "tmp/koreader-args");
    EXPECT_EQ(args.substr(args.rfind('\n', args.size() - 2) + 1), dest + "\n");
  }
  EXPECT_EQ(load_kobo_index(), (std::vector<std::string>{dest_of(kBook25MB), dest_of(kBookOneByte), dest_of(kBook3MiB)}));
}

TEST_F(SyncFlow, IndexThatListsThePathIsNotRewritten) {
  save_kobo_index({"/mnt/onboard/a.epub", dest_of(kBookOneByte)});
  const fs::path index = core_data_dir() / "kobo_index.txt";
  fs::last_write_time(index, fs::file_time_type::clock::now() - 1h);
  const auto stamp = fs::last_write_time(index);
  ASSERT_TRUE(std::holds_alternative<KoboOpened>(sync(kBookOneByte)));
  EXPECT_EQ(fs::last_write_time(index), stamp);
}

// A book already in place is checked, by its digest, and opened where it stands: it needs no
// room, so a nearly full device, or the retry after a move that timed out, is no "storage full".
TEST_F(SyncFlow, ABookAlreadyInPlaceIsCheckedAndOpened) {
  ASSERT_TRUE(std::holds_alternative<KoboOpened>(sync(kBook25MB)));
  lab_.fill_onboard(512 * 1024);
  const std::size_t commands = lab_.commands();
  const auto again = sync(kBook25MB);
  const auto* opened = std::get_if<KoboOpened>(&again);
  ASSERT_NE(opened, nullptr) << kobo_open_result_json(again).dump();
  EXPECT_EQ(opened->path, dest_of(kBook25MB));
  EXPECT_EQ(lab_.commands(), commands) << "bytes were sent again";
  EXPECT_EQ(read_file(on_device(dest_of(kBook25MB))), library_epub(kBook25MB));
  EXPECT_EQ(read_sync_counts().done, library_epub(kBook25MB).size());
  EXPECT_EQ(read_sync_counts().total, library_epub(kBook25MB).size());
}

TEST_F(SyncFlow, BooksThatCannotBeReadNeverReachTheDevice) {
  const std::size_t before = logins();
  const KoboOpenOutcome no_epub = failed("No EPUB format in Calibre for this book — sync needs an EPUB.");
  EXPECT_EQ(sync(kBookNoEpub), no_epub);
  EXPECT_EQ(sync(kBookEmpty), KoboOpenOutcome(failed("Calibre's EPUB file is empty — not syncing.")));
  EXPECT_EQ(sync(999), no_epub);
  EXPECT_EQ(sync(-5), no_epub);
  EXPECT_EQ(sync(kBook25MB, LocalLibrary{(library_.path() / "Nowhere").string()}), no_epub);
  EXPECT_EQ(logins(), before);
  EXPECT_EQ(read_sync_counts().done, 0u);
  EXPECT_EQ(read_sync_counts().total, 0u);
}

TEST_F(SyncFlow, BookFolderOutsideTheLibraryIsRefused) {
  // The database leads outside the library folder: by "..", and by a link in the book folder.
  const auto& b = fixture_.books.at(kBook25MB - 1);
  write_file(library_.path() / "outside" / (b.file_name + ".epub"), "secret");
  testing::calibre_sql(fixture_.db, "UPDATE books SET path = '../outside' WHERE id = 1");
  const KoboOpenOutcome no_epub = failed("No EPUB format in Calibre for this book — sync needs an EPUB.");
  EXPECT_EQ(sync(kBook25MB), no_epub);

  const auto& c = fixture_.books.at(kBookOneByte - 1);
  const std::string dest = dest_of(kBookOneByte);
  const fs::path epub = fixture_.root / c.path / (c.file_name + ".epub");
  fs::remove(epub);
  write_file(library_.path() / "elsewhere.epub", "secret");
  fs::create_symlink(library_.path() / "elsewhere.epub", epub);
  EXPECT_EQ(sync(kBookOneByte), no_epub);
  EXPECT_FALSE(fs::exists(on_device(dest)));
}

TEST_F(SyncFlow, FullStorageStopsBeforeTheCopy) {
  // The tmpfs's own limit: less room than the book and 1 MiB.
  lab_.fill_onboard(3u << 20);
  EXPECT_EQ(sync(kBook25MB), KoboOpenOutcome(failed("Kobo storage is full — free space and try again.")));
  EXPECT_FALSE(fs::exists(on_device(dest_of(kBook25MB) + ".part")));
  // A book of 1 byte and its 1 MiB of room still fit.
  EXPECT_TRUE(std::holds_alternative<KoboOpened>(sync(kBookOneByte)));
}

TEST_F(SyncFlow, CutInTheMiddleThenResumedAndOpened) {
  const std::string dest = dest_of(kBookCut);
  KoboOpenOutcome cut;
  {
    // Through a relay that drops the link in the middle of a chunk, some way into the book.
    testing::LinkRelay relay(kRelayIp, lab_.ip, {.cut_after = (11u << 20) / 2});
    cut = block_on(kobo_sync_and_open(kRelayIp, SshPassword{lab_.password}, local(), kBookCut));
    ASSERT_TRUE(relay.cut());
  }
  const auto* failure = std::get_if<KoboFailed>(&cut);
  ASSERT_NE(failure, nullptr) << kobo_open_result_json(cut).dump();
  EXPECT_EQ(failure->code, 1);
  EXPECT_EQ(failure->message,
            "Sync failed: the connection to the Kobo broke during the copy — try again: the copy resumes.");
  EXPECT_LT(fs::file_size(on_device(dest + ".part")), library_epub(kBookCut).size());

  const std::size_t before = logins();
  const auto resumed = sync(kBookCut);
  ASSERT_TRUE(std::holds_alternative<KoboOpened>(resumed)) << kobo_open_result_json(resumed).dump();
  EXPECT_EQ(read_file(on_device(dest)), library_epub(kBookCut));
  EXPECT_EQ(logins() - before, 1u);
}

// Two copies of one book at once: the second resumed from the first one's growing partial file
// and went on appending after it had been moved into place. One copies; the other waits for it
// and opens the book in place.
TEST_F(SyncFlow, TwoCopiesOfOneBookAtOnceLeaveOneWholeBook) {
  const std::string dest = dest_of(kBookCut);
  KoboOpenOutcome first, second;
  std::thread other([&] { second = sync(kBookCut); });
  first = sync(kBookCut);
  other.join();
  EXPECT_TRUE(std::holds_alternative<KoboOpened>(first)) << kobo_open_result_json(first).dump();
  EXPECT_TRUE(std::holds_alternative<KoboOpened>(second)) << kobo_open_result_json(second).dump();
  EXPECT_EQ(read_file(on_device(dest)), library_epub(kBookCut));
  EXPECT_FALSE(fs::exists(on_device(dest + ".part")));
}

// A 14 MiB book on the 24 MiB device cut at 10 MiB: 13 MiB free and 4 MiB to go, yet every
// retry said the storage was full.
TEST_F(SyncFlow, AResumedCopyNeedsRoomOnlyForWhatIsLeft) {
  const std::string dest = dest_of(kBook14MiB);
  const std::string epub = library_epub(kBook14MiB);
  fs::create_directories(on_device(dest).parent_path());
  write_file(on_device(dest + ".part"), epub.substr(0, 10u << 20));
  lab_.fill_onboard(13u << 20);
  const auto outcome = sync(kBook14MiB);
  ASSERT_TRUE(std::holds_alternative<KoboOpened>(outcome)) << kobo_open_result_json(outcome).dump();
  EXPECT_EQ(read_file(on_device(dest)), epub);
}

// Two editions of one book share the predicted path: the other one's file is neither replaced
// nor opened, and is not taken for this book.
TEST_F(SyncFlow, AnotherFileAtTheDestinationIsNotThisBook) {
  const std::string dest = dest_of(kBook25MB);
  const std::string other_edition = testing::noise_bytes(2'400'000, 77);
  write_file(on_device(dest), other_edition);
  const fs::path args = lab_.tree / "tmp/koreader-args";  // what the launcher was given
  fs::remove(args);
  const std::size_t before = lab_.commands();
  EXPECT_EQ(sync(kBook25MB), KoboOpenOutcome(failed("Another file named \"" + dest.substr(13) +
                                                    "\" is on the Kobo — it is not this book, so it was neither "
                                                    "replaced nor opened.")));
  EXPECT_EQ(read_file(on_device(dest)), other_edition);
  EXPECT_EQ(lab_.commands(), before);
  EXPECT_FALSE(fs::exists(args));

  // Of the book's very size, yet not its bytes.
  std::string same_size = library_epub(kBook25MB);
  same_size[1'234'567] ^= 1;
  write_file(on_device(dest), same_size);
  const auto look_alike = sync(kBook25MB);
  EXPECT_EQ(std::get<KoboFailed>(look_alike).message.rfind("Another file named ", 0), 0u)
      << kobo_open_result_json(look_alike).dump();
  EXPECT_EQ(read_file(on_device(dest)), same_size);
  EXPECT_EQ(lab_.commands(), before);
  EXPECT_FALSE(fs::exists(args));

  fs::remove(on_device(dest));
  fs::create_directories(on_device(dest));
  const auto folder = sync(kBook25MB);
  EXPECT_EQ(std::get<KoboFailed>(folder).message.rfind("Another file named ", 0), 0u) << kobo_open_result_json(folder).dump();
}

// A 300-character author made the device's mkdir fail ("File name too long") and the message
// said nothing: the folder is cut to the path's limit.
TEST_F(SyncFlow, ABookOfAVeryLongAuthorIsCopied) {
  testing::calibre_sql(fixture_.db, "UPDATE authors SET sort = '" + std::string(300, 'q') +
                                        "' WHERE id = (SELECT author FROM books_authors_link WHERE book = 2 LIMIT 1)");
  const std::string dest = dest_of(kBookOneByte);
  EXPECT_EQ(dest.substr(0, 13 + 173), "/mnt/onboard/" + std::string(172, 'q') + "/");
  const auto outcome = sync(kBookOneByte);
  ASSERT_TRUE(std::holds_alternative<KoboOpened>(outcome)) << kobo_open_result_json(outcome).dump();
  EXPECT_EQ(read_file(on_device(dest)), "E");
}

// Two computers (or two windows of the program) copying one book to one Kobo, here through its
// two SSH servers: they took turns only within one process. In 4 of 7 tries one opened the book
// and the other removed it as "differs from the library's EPUB".
class SyncFlowFromTwoComputers : public SyncFlow, public ::testing::WithParamInterface<bool> {};

TEST_P(SyncFlowFromTwoComputers, OneCopiesTheOtherOpensTheBookInPlace) {
  if (GetParam()) lab_.set_profile(testing::kNoExactWriterProfile);
  const auto dropbear = testing::kobo_spare_lab(testing::SshDaemon::Dropbear);
  ASSERT_TRUE(dropbear);
  const std::string dest = dest_of(kBookCut);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    lab_.remove_books();
    KoboOpenOutcome here, there;
    std::thread other(
        [&] { there = block_on(kobo_sync_and_open(dropbear->ip, SshPassword{lab_.password}, local(), kBookCut)); });
    here = sync(kBookCut);
    other.join();
    EXPECT_TRUE(std::holds_alternative<KoboOpened>(here)) << kobo_open_result_json(here).dump();
    EXPECT_TRUE(std::holds_alternative<KoboOpened>(there)) << kobo_open_result_json(there).dump();
    EXPECT_EQ(read_file(on_device(dest)), library_epub(kBookCut));
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(on_device(dest).parent_path())) {
      beside.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{on_device(dest).filename().string()});
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, SyncFlowFromTwoComputers, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "ChunkByChunk" : "InPlace"); });

struct HolderCase {
  const char* name;
  bool alive;  // the lock's holder on the device is still there
  const char* profile = "";
};

class SyncFlowWithTheBookLocked : public SyncFlow, public ::testing::WithParamInterface<HolderCase> {};

// Another copier holds the book's lock: while it is there the copy waits for it, then gives up
// with a text that says so; a holder that is gone (killed outright) holds nothing. On a device
// whose every turn of the wait is slow, the turns' cost added up past the desktop's patience,
// which then said the Kobo had stopped answering: the wait counts the device's clock.
TEST_P(SyncFlowWithTheBookLocked, WaitsForALiveHolderOnly) {
  lab_.set_profile(GetParam().profile);
  // The lab's devices share its processes: this one, or one that has ended.
  int holder = ::getpid();
  if (!GetParam().alive) {
    holder = ::fork();
    if (holder == 0) ::_exit(0);
    ::waitpid(holder, nullptr, 0);
  }
  // A holder is named by its process id and start time.
  const std::string started = testing::proc_stat(::getpid())->start;
  const fs::path lock = lock_of(dest_of(kBook25MB));
  std::error_code ec;
  fs::remove_all(lock, ec);  // an earlier test's
  // Its ticket in the book's lock (device/lock.sh).
  const std::string ticket = "t.1." + std::to_string(holder) + "." + started;
  fs::create_directories(lock / ticket);
  const auto outcome = block_on(kobo_sync_and_open(lab_.ip, SshPassword{lab_.password}, local(), kBook25MB,
                                                   {.lock_wait_secs = 1}));
  if (GetParam().alive) {
    EXPECT_EQ(outcome, KoboOpenOutcome(failed("Another copy of this book to the Kobo is still running — open the book "
                                              "again once it has finished.")));
    EXPECT_EQ(testing::device_lock_names(lock), std::vector<std::string>{ticket});
    fs::remove_all(lock);
  } else {
    EXPECT_TRUE(std::holds_alternative<KoboOpened>(outcome)) << kobo_open_result_json(outcome).dump();
    EXPECT_EQ(read_file(on_device(dest_of(kBook25MB))), library_epub(kBook25MB));
  }
}

INSTANTIATE_TEST_SUITE_P(Holders, SyncFlowWithTheBookLocked,
                         ::testing::Values(HolderCase{"alive", true}, HolderCase{"gone", false},
                                           HolderCase{"alive_on_a_slow_device", true,
                                                      "sleep() { command sleep 6; }\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A move whose check ran past its time-out left its readers and digests running (about twenty
// of them after a few tries): a step that times out ends its jobs on the device. Through both of
// its SSH servers at once, on two books, as each waits out the step.
TEST_F(SyncFlow, AStepThatTimesOutEndsItsJobs) {
  ASSERT_TRUE(lab_.end_readers());
  lab_.set_profile("sha256sum() { sleep 1000; }\n");
  const auto dropbear = testing::kobo_spare_lab(testing::SshDaemon::Dropbear);
  ASSERT_TRUE(dropbear);
  KoboOpenOutcome here, there;
  std::thread other([&] {
    there =
        block_on(kobo_sync_and_open(dropbear->ip, SshPassword{lab_.password}, local(), kBook3MiB, {.read_secs = 0}));
  });
  here = block_on(kobo_sync_and_open(lab_.ip, SshPassword{lab_.password}, local(), kBook25MB, {.read_secs = 0}));
  other.join();
  const KoboOpenOutcome too_long = failed("Sync failed: the Kobo took too long to check the copied book — try again.");
  EXPECT_EQ(here, too_long);
  EXPECT_EQ(there, too_long);
  EXPECT_EQ(lab_.jobs_left(60s), std::vector<std::string>());
  lab_.clear_profile();
  for (const std::int64_t id : {kBook25MB, kBook3MiB}) {
    const auto again = sync(id);
    EXPECT_TRUE(std::holds_alternative<KoboOpened>(again)) << kobo_open_result_json(again).dump();
    EXPECT_EQ(read_file(on_device(dest_of(id))), library_epub(id));
  }
}

struct SayWhyCase {
  const char* name;
  const char* profile;
  const char* message;  // nothing: the copy succeeds
};

class SyncFlowOnAnOddDevice : public SyncFlow, public ::testing::WithParamInterface<SayWhyCase> {};

// "Sync failed: " used to come with nothing after it: the device's complaint went to standard
// error, which the link drops.
TEST_P(SyncFlowOnAnOddDevice, EveryFailureSaysWhy) {
  lab_.set_profile(GetParam().profile);
  const auto outcome = sync(kBookOneByte);
  if (GetParam().message) {
    EXPECT_EQ(outcome, KoboOpenOutcome(failed(GetParam().message)));
  } else {
    ASSERT_TRUE(std::holds_alternative<KoboOpened>(outcome)) << kobo_open_result_json(outcome).dump();
    EXPECT_EQ(read_file(on_device(dest_of(kBookOneByte))), "E");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncFlowOnAnOddDevice,
    ::testing::Values(
        SayWhyCase{"no_df", "df() { echo 'sh: df: not found' >&2; return 127; }\n", "Sync failed: the Kobo has no df command"},
        // Its own form is read instead, from the last line.
        SayWhyCase{"df_without_posix_form",
                   "df() { case \"$1\" in -P*) echo \"df: unrecognized option: P\" >&2; return 1;; esac; command df \"$@\"; }\n",
                   nullptr},
        SayWhyCase{"df_that_fails", "df() { echo 'df: /mnt/onboard: Input/output error' >&2; return 1; }\n",
                   "Sync failed: df: /mnt/onboard: Input/output error"},
        // The book's folder refused (made by "mkdir -p"); the lock's folders in /tmp are not.
        SayWhyCase{"mkdir_refused",
                   "mkdir() { case $1 in -p) echo \"mkdir: can't create directory: Read-only file system\" >&2; return 1 "
                   ";; esac; command mkdir \"$@\"; }\n",
                   "Sync failed: mkdir: can't create directory: Read-only file system"},
        SayWhyCase{"no_mkdir", "mkdir() { echo 'sh: mkdir: not found' >&2; return 127; }\n",
                   "Sync failed: the Kobo has no mkdir command, which the copy's lock needs."},
        // The device's words, not its tools' chatter ("sh: bad number", "size-mismatch:1").
        SayWhyCase{"mv_refused", "mv() { echo \"mv: can't rename: Permission denied\" >&2; return 1; }\n",
                   "Sync failed: the Kobo could not put the copied book in place (mv: can't rename: Permission "
                   "denied) — try again: the copy resumes."},
        SayWhyCase{"size_unreadable", "stat() { return 1; }\nls() { return 1; }\n",
                   "Sync failed: the copy on the Kobo did not come out at the book's size — try again: the copy "
                   "resumes."}),
    [](const auto& info) { return std::string(info.param.name); });

// What stands at the book's lock's name before a copy: a folder is a lock that no one holds.
enum class AtTheLock { Nothing, File, Link, Folder };

struct OddShellCase {
  const char* name;
  const char* profile;
  std::optional<testing::OddDeviceTmp::Kind> tmp;  // the device's own /tmp when none
  AtTheLock at_the_lock;
  std::uint64_t link_bytes_per_second;  // 0: the lab's own link
  std::int64_t book;
  const char* message;  // nothing: the copy succeeds
};

class SyncFlowOnAnOddDeviceShell
    : public SyncFlow,
      public ::testing::WithParamInterface<std::tuple<testing::SshDaemon, OddShellCase>> {
 protected:
  // What a copy left in the device's /tmp: the names in its lock (an empty lock folder may stay)
  // and its beats; beside what the test planted at the lock's name.
  std::vector<std::string> left_in_tmp(const fs::path& planted) const {
    std::vector<std::string> left;
    for (int i = 0; i < 200; ++i) {
      left.clear();
      for (const auto& entry : fs::directory_iterator(lab_.tree / "tmp")) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("shelvix-copy-")) continue;
        const bool lock_folder = name.ends_with(".lock.d") && entry.symlink_status().type() == fs::file_type::directory;
        if (lock_folder) {
          for (const std::string& inside : testing::device_lock_names(entry.path())) left.push_back(name + "/" + inside);
        } else if (entry.path() != planted) {
          left.push_back(name);
        }
      }
      if (left.empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    return left;
  }
};

// Each copy, made twice, succeeds or fails at once with what is wrong, and leaves no lock: with
// no readlink the lock was never given back (every later copy waited and said another copy was
// running); a /tmp that could not hold it, or something else at its name, was said as another
// copy running; a folder at its name passed for the lock, held by every copier at once (the
// lock is a folder now: a link at its name is what stands in its way); a /tmp out of bytes took
// no beat, so the keeper ended the copy's shell midway.
TEST_P(SyncFlowOnAnOddDeviceShell, CopiesOrSaysWhyAtOnceAndLeavesNoLock) {
  const auto& [daemon, c] = GetParam();
  const auto device = testing::kobo_spare_lab(daemon);
  ASSERT_TRUE(device);
  lab_.set_profile(c.profile);
  const std::string dest = dest_of(c.book);
  const fs::path lock = lock_of(dest);
  std::error_code ec;
  fs::remove_all(lock, ec);
  std::optional<testing::OddDeviceTmp> tmp;
  if (c.tmp) {
    // An earlier test's keeper that still runs would clean up in the tmpfs mounted over /tmp and
    // leave its names in the /tmp beneath, for a later test to find.
    ASSERT_TRUE(lab_.end_readers());
    ASSERT_EQ(lab_.jobs_left(60s), std::vector<std::string>());
    tmp.emplace(lab_, *c.tmp);
    ASSERT_TRUE(tmp->mounted()) << std::strerror(errno);
  }
  if (c.at_the_lock == AtTheLock::File) write_file(lock, "not a lock");
  if (c.at_the_lock == AtTheLock::Link) fs::create_directory_symlink(".", lock);
  if (c.at_the_lock == AtTheLock::Folder) fs::create_directory(lock);
  std::optional<testing::LinkRelay> relay;
  if (c.link_bytes_per_second > 0) {
    relay.emplace("127.0.0.88", device->ip, testing::LinkRelay::Shape{.bytes_per_second = c.link_bytes_per_second});
  }
  const std::string ip = relay ? "127.0.0.88" : device->ip;
  for (int copy = 0; copy < 2; ++copy) {
    SCOPED_TRACE(copy);
    const auto outcome =
        block_on(kobo_sync_and_open(ip, SshPassword{lab_.password}, local(), c.book, {.lock_wait_secs = 1}));
    if (c.message) {
      EXPECT_EQ(outcome, KoboOpenOutcome(failed(c.message)));
    } else {
      EXPECT_TRUE(std::holds_alternative<KoboOpened>(outcome)) << kobo_open_result_json(outcome).dump();
      EXPECT_EQ(read_file(on_device(dest)), library_epub(c.book));
    }
    EXPECT_EQ(left_in_tmp(c.at_the_lock == AtTheLock::Nothing ? fs::path() : lock), std::vector<std::string>());
  }
  if (c.at_the_lock == AtTheLock::File) {
    EXPECT_EQ(read_file(lock), "not a lock");
  }
  fs::remove_all(lock, ec);
}

constexpr const char* kTmpCannotHold =
    "Sync failed: the Kobo's /tmp cannot hold the copy's lock (No space left on device) — restart the Kobo, then try "
    "again.";
constexpr const char* kSomethingAtTheLock =
    "Sync failed: something else stands where the copy keeps its lock in the Kobo's /tmp — restart the Kobo, then try "
    "again.";

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncFlowOnAnOddDeviceShell,
    ::testing::Combine(
        ::testing::ValuesIn(testing::kSshDaemons),
        ::testing::Values(
            OddShellCase{"no_readlink", "readlink() { echo 'sh: readlink: not found' >&2; return 127; }\n",
                         std::nullopt, AtTheLock::Nothing, 0, kBookOneByte, nullptr},
            OddShellCase{"read_only_tmp", "", testing::OddDeviceTmp::Kind::ReadOnly, AtTheLock::Nothing, 0,
                         kBookOneByte,
                         "Sync failed: the Kobo's /tmp cannot hold the copy's lock (Read-only file system) — restart "
                         "the Kobo, then try again."},
            OddShellCase{"tmp_out_of_inodes", "", testing::OddDeviceTmp::Kind::OutOfInodes, AtTheLock::Nothing, 0,
                         kBookOneByte, kTmpCannotHold},
            OddShellCase{"tmp_out_of_bytes_on_a_slow_link", "", testing::OddDeviceTmp::Kind::OutOfBytes,
                         AtTheLock::Nothing, 100'000, kBook25MB, kTmpCannotHold},
            OddShellCase{"a_file_at_the_locks_name", "", std::nullopt, AtTheLock::File, 0, kBookOneByte,
                         kSomethingAtTheLock},
            OddShellCase{"a_link_at_the_locks_name", "", std::nullopt, AtTheLock::Link, 0, kBookOneByte,
                         kSomethingAtTheLock},
            // An earlier copy's lock: its folder stays, empty.
            OddShellCase{"an_empty_folder_at_the_locks_name", "", std::nullopt, AtTheLock::Folder, 0, kBookOneByte,
                         nullptr})),
    [](const auto& info) {
      return std::string(testing::daemon_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

// Watches the device's processes while copies of one book run: the processes that have the
// book's partial file (or a chunk staged beside it) open for writing must all be of one
// connection at any moment, and each must have its name in the book's lock (device/lock.sh),
// under the ticket of a shell of its own connection.
class WriterWatch {
 public:
  WriterWatch(fs::path tree, std::string dest, fs::path lock)
      : tree_(std::move(tree)), part_(std::move(dest) + ".part"), lock_(std::move(lock)), thread_([this] { run(); }) {}
  ~WriterWatch() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // After stop().
  const std::vector<std::string>& faults() const { return faults_; }
  std::size_t writers_seen() const { return writers_seen_; }

 private:
  struct Proc {
    int ppid = 0;
    std::string comm, start;
    bool on_device = false;
  };

  void run() {
    while (running_) sample();
  }

  // Every process of the lab, and whether it runs on the device (its root is the device's
  // tree): OpenSSH serves a connection from outside the tree, Dropbear from inside.
  std::map<int, Proc> processes() const {
    std::map<int, Proc> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto stat = testing::proc_stat(std::stoi(name));
      if (!stat) continue;
      std::error_code root;
      found[std::stoi(name)] =
          Proc{stat->ppid, stat->comm, stat->start, fs::read_symlink(entry.path() / "root", root) == tree_ && !root};
    }
    return found;
  }

  // A file of /proc, empty when it cannot be read (its process may end meanwhile).
  static std::string read_file_quietly(const fs::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  }

  // The process of the SSH connection that `pid` runs under; -1 for none.
  static int connection_of(const std::map<int, Proc>& procs, int pid) {
    for (int hops = 0; hops < 16; ++hops) {
      const auto it = procs.find(pid);
      if (it == procs.end()) return -1;
      if (it->second.comm == "sshd" || it->second.comm == "dropbear") return pid;
      pid = it->second.ppid;
    }
    return -1;
  }

  bool writes_the_book(int pid) const {
    std::error_code ec;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& fd : fs::directory_iterator(fds, ec)) {
      if (fs::read_symlink(fd.path(), ec).string().find(part_) == std::string::npos || ec) continue;
      const std::string info =
          read_file_quietly("/proc/" + std::to_string(pid) + "/fdinfo/" + fd.path().filename().string());
      const auto at = info.find("flags:");
      if (at != std::string::npos && (std::stoul(info.substr(at + 6), nullptr, 8) & O_ACCMODE) != O_RDONLY) return true;
    }
    return false;
  }

  // Whether the process `pid` that started at `start` still runs.
  static bool runs(int pid, const std::string& start) {
    const auto stat = testing::proc_stat(pid);
    return stat && stat->start == start && stat->state != 'Z';
  }

  void sample() {
    const std::map<int, Proc> procs = processes();
    std::map<int, int> writers;  // each writing process and its connection
    for (const auto& [pid, proc] : procs) {
      if (proc.on_device && writes_the_book(pid)) writers[pid] = connection_of(procs, pid);
    }
    if (writers.empty()) return;
    writers_seen_ += writers.size();
    // Listed after the processes: a writer's name is made before it writes, and goes after it.
    std::map<std::string, int> owner_of;  // a writer's identity, and the process of the ticket it is under
    for (const std::string& name : testing::device_lock_names(lock_)) {
      const auto w = name.find("/w.");
      if (!name.starts_with("t.") || w == std::string::npos) continue;
      const std::string ticket = name.substr(2, w - 2);  // N.PID.START
      owner_of[name.substr(w + 3)] = std::atoi(ticket.substr(ticket.find('.') + 1).c_str());
    }
    std::map<int, std::string> connections;
    for (const auto& [pid, connection] : writers) {
      const Proc& proc = procs.at(pid);
      if (!runs(pid, proc.start)) continue;  // ended since
      const std::string who = proc.comm + " " + std::to_string(pid) + " of connection " + std::to_string(connection);
      connections[connection] = who;
      const auto owner = owner_of.find(std::to_string(pid) + "." + proc.start);
      if (owner == owner_of.end()) {
        fault(who + " writes the book with no name in its lock");
      } else if (procs.contains(owner->second) && connection_of(procs, owner->second) != connection) {
        fault(who + " writes the book under the ticket of " + std::to_string(owner->second) + " of connection " +
              std::to_string(connection_of(procs, owner->second)));
      }
    }
    if (connections.size() > 1) {
      std::string all;
      for (const auto& [connection, who] : connections) all += (all.empty() ? "" : ", ") + who;
      fault("two connections write the book at once: " + all);
    }
  }

  void fault(std::string what) {
    if (faults_.size() < 5) faults_.push_back(std::move(what));
  }

  const fs::path tree_;
  const std::string part_;
  const fs::path lock_;
  std::vector<std::string> faults_;
  std::size_t writers_seen_ = 0;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// The tickets in the device lock `lock`, lowest first: (ticket, process id).
std::vector<std::pair<long, long>> lock_tickets(const fs::path& lock) {
  std::vector<std::pair<long, long>> tickets;
  for (const std::string& name : testing::device_lock_names(lock)) {
    long n = 0, pid = 0, start = 0;
    if (name.find('/') != std::string::npos || std::sscanf(name.c_str(), "t.%ld.%ld.%ld", &n, &pid, &start) != 3) continue;
    tickets.emplace_back(n, pid);
  }
  std::sort(tickets.begin(), tickets.end());
  return tickets;
}

// The process that holds the device lock in `lock` or is next to: the one with the lowest
// ticket; 0 for none.
int lock_holder(const fs::path& lock) {
  const auto tickets = lock_tickets(lock);
  return tickets.empty() ? 0 : static_cast<int>(tickets.front().second);
}

// How the first copier comes to hold the lock no longer.
enum class Loss {
  ResumeCheckTimesOut,      // the check of its 4 MiB partial file does not answer in time (it holds on)
  ShellKilled,              // its shell on the device is killed while the bytes go
  ShellEndsAsAnotherWaits,  // its link breaks; its keeper gives the lock back, slowly
};

struct LostHolderCase {
  const char* name;
  Loss loss;
  const char* first;  // what the first copier is told; nothing: it opens the book
};

class SyncFlowWithALostHolder
    : public SyncFlow,
      public ::testing::WithParamInterface<std::tuple<testing::SshDaemon, LostHolderCase>> {};

// Two copiers of one book, the first through a slow link. Once the first one's holding shell was
// gone it went on in a new shell without the lock (a resume check that timed out counted as a
// partial file of another book, so it also threw the right one away), or its writer went on
// without its shell; the second took the lock meanwhile, and both wrote the book. A keeper that
// gave the lock back after its shell had ended could remove the second one's lock as it was made.
// A resume check that the device ends at its deadline now leaves the first copy holding the
// lock, and it starts over.
TEST_P(SyncFlowWithALostHolder, NoOneWritesTheBookWithoutHoldingItsLock) {
  const auto& [daemon, c] = GetParam();
  const auto device = testing::kobo_spare_lab(daemon);
  ASSERT_TRUE(device);
  ASSERT_TRUE(lab_.end_readers());
  const auto [dest, epub, lock] = book_copy(kBookCut);
  std::error_code ec;
  fs::remove_all(lab_.tree / "tmp/slow-sum", ec);
  fs::remove(lab_.tree / "tmp/keeper-at-rm", ec);
  CopyTimeouts first_timeouts;
  std::optional<testing::LinkRelay> second_relay;
  testing::LinkRelay::Shape first_link{.bytes_per_second = 1u << 20};
  switch (c.loss) {
    case Loss::ResumeCheckTimesOut:
      // The probe's sample of the partial file is quick; the check's first digest never answers.
      lab_.set_profile(
          "sha256sum() { mkdir /tmp/slow-sum-sampled 2>/dev/null || { mkdir /tmp/slow-sum 2>/dev/null && command "
          "sleep 1000; }; command sha256sum \"$@\"; }\n");
      fs::remove_all(lab_.tree / "tmp/slow-sum-sampled", ec);
      fs::create_directories(on_device(dest).parent_path());
      write_file(on_device(dest + ".part"), epub.substr(0, 4u << 20));
      break;
    case Loss::ShellKilled:
      break;
    case Loss::ShellEndsAsAnotherWaits:
      // The keeper (a subshell) is slow to remove; the waiting copier's shell sleeps until the
      // keeper has looked at the lock, then writes through a slow link of its own.
      lab_.set_profile(
          "in_subshell() { read -r p _ </proc/self/stat; [ \"$p\" != \"$$\" ]; }\n"
          "rm() { if in_subshell; then : >/tmp/keeper-at-rm; command sleep 2; fi; command rm \"$@\"; }\n"
          "rmdir() { if in_subshell; then : >/tmp/keeper-at-rm; command sleep 2; fi; command rmdir \"$@\"; }\n"
          "sleep() {\n"
          "  in_subshell || for i in $(seq 50); do [ -e /tmp/keeper-at-rm ] && break; command sleep 0.1; done\n"
          "  command sleep \"$@\"\n"
          "}\n");
      first_link = {.cut_after = (11u << 20) / 2};
      second_relay.emplace("127.0.0.90", device->ip, testing::LinkRelay::Shape{.bytes_per_second = 1u << 20});
      break;
  }
  testing::LinkRelay first_relay("127.0.0.89", device->ip, first_link);

  WriterWatch watch(lab_.tree, dest, lock);
  KoboOpenOutcome first, second;
  std::thread first_copier([&] {
    first = block_on(kobo_sync_and_open("127.0.0.89", SshPassword{lab_.password}, local(), kBookCut, first_timeouts));
  });
  testing::eventually(30s, [&] { return !testing::device_lock_names(lock).empty(); });
  std::thread second_copier([&] {
    second = block_on(kobo_sync_and_open(second_relay ? "127.0.0.90" : device->ip, SshPassword{lab_.password}, local(),
                                         kBookCut));
  });
  if (c.loss == Loss::ShellKilled) {
    testing::eventually(30s, [&] { return part_size(dest) >= (2u << 20); });
    const int holder = lock_holder(lock);
    EXPECT_GT(holder, 0);
    if (holder > 0) ::kill(holder, SIGKILL);
  }
  first_copier.join();
  second_copier.join();
  watch.stop();

  if (c.first) {
    EXPECT_EQ(first, KoboOpenOutcome(failed(c.first)));
  } else {
    EXPECT_TRUE(std::holds_alternative<KoboOpened>(first)) << kobo_open_result_json(first).dump();
  }
  EXPECT_TRUE(std::holds_alternative<KoboOpened>(second)) << kobo_open_result_json(second).dump();
  EXPECT_EQ(read_file(on_device(dest)), epub);
  EXPECT_EQ(watch.faults(), std::vector<std::string>());
  EXPECT_GT(watch.writers_seen(), 0u);
  ASSERT_TRUE(lab_.end_readers());  // the opened book's
  EXPECT_EQ(lab_.jobs_left(60s), std::vector<std::string>());
  EXPECT_EQ(testing::device_lock_names(lock), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncFlowWithALostHolder,
    ::testing::Combine(
        ::testing::ValuesIn(testing::kSshDaemons),
        ::testing::Values(
            LostHolderCase{"resume_check_times_out", Loss::ResumeCheckTimesOut, nullptr},
            LostHolderCase{"shell_killed", Loss::ShellKilled,
                           "Sync failed: the copy's shell on the Kobo ended before the copy did — try again: the "
                           "copy resumes."},
            LostHolderCase{"shell_ends_as_another_waits", Loss::ShellEndsAsAnotherWaits,
                           "Sync failed: the connection to the Kobo broke during the copy — try again: the copy "
                           "resumes."})),
    [](const auto& info) {
      return std::string(testing::daemon_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

// A desktop of its own that a test can kill midway (testing/lab_copier.cpp, built beside the
// tests): one copy of a book of a local library, and its answer as the entry point gives it.
class Copier {
 public:
  Copier(const std::string& ip, const std::string& password, const fs::path& library, std::int64_t book)
      : Copier({ip, password, library.string(), std::to_string(book)}) {}
  // One step of `command` with a time-out of `secs`; its answer is "STATUS\nOUTPUT\n".
  static std::unique_ptr<Copier> step(const std::string& ip, const std::string& password, std::uint64_t secs,
                                      const std::string& command) {
    return std::unique_ptr<Copier>(new Copier({"--step", ip, password, std::to_string(secs), command}));
  }
  ~Copier() {
    kill();
    answer();
  }
  Copier(const Copier&) = delete;
  Copier& operator=(const Copier&) = delete;

  void kill() const { signal(SIGKILL); }
  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }
  // What it printed once it has ended: nothing when it was killed.
  const std::string& answer() {
    if (out_ >= 0) {
      char buf[4096];
      for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) != 0;) {
        if (n > 0) answer_.append(buf, static_cast<std::size_t>(n));
        if (n < 0 && errno != EINTR) break;
      }
      ::close(out_);
      out_ = -1;
    }
    if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return answer_;
  }

 private:
  explicit Copier(const std::vector<std::string>& args) {
    const std::string exe = (fs::read_symlink("/proc/self/exe").parent_path() / "shelvix-lab-copier").string();
    std::vector<const char*> argv{exe.c_str()};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe in the child of a threaded process.
      if (::dup2(out[1], 1) < 0) ::_exit(126);
      ::execv(exe.c_str(), const_cast<char**>(argv.data()));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string answer_;
};

// Who is killed in a round of three copiers: the first's desktop or its shell on the device
// (it holds the book's lock), or the second's (it waits first in line).
enum class Victim { HoldersDesktop, HoldersShell, WaitersDesktop, WaitersShell };

// On each of the spare Kobo's SSH servers.
class SyncFlowOnEachServer : public SyncFlow, public ::testing::WithParamInterface<testing::SshDaemon> {};

// Three desktops copy one book, round after round, and in each round one of them, or its shell
// on the device, is killed. A watcher of the device's processes never sees two writers of the
// book at once; the others open the book, byte for byte; a desktop whose shell was killed is
// told so at once; and no name is left in the book's lock once the round is over.
TEST_P(SyncFlowOnEachServer, ThreeDesktopsOneKilledInEachRound) {
  const auto device = testing::kobo_spare_lab(GetParam());
  ASSERT_TRUE(device);
  const auto [dest, epub, lock] = book_copy(kBookCut);
  const char* relay_ips[] = {"127.0.0.101", "127.0.0.102", "127.0.0.103"};
  constexpr const char* kOpened = R"("status":"opened")";
  for (const Victim victim : {Victim::HoldersDesktop, Victim::HoldersShell, Victim::WaitersDesktop, Victim::WaitersShell}) {
    SCOPED_TRACE(static_cast<int>(victim));
    ASSERT_TRUE(lab_.end_readers());
    std::error_code ec;
    fs::remove(on_device(dest), ec);
    fs::remove(on_device(dest + ".part"), ec);
    std::vector<std::unique_ptr<testing::LinkRelay>> relays;
    for (const char* ip : relay_ips) {
      relays.push_back(std::make_unique<testing::LinkRelay>(ip, device->ip,
                                                            testing::LinkRelay::Shape{.bytes_per_second = 3u << 20}));
    }
    WriterWatch watch(lab_.tree, dest, lock);
    std::vector<std::unique_ptr<Copier>> copiers;
    // Into the lock one after the other: the first holds it, the second waits first in line.
    for (std::size_t i = 0; i < 3; ++i) {
      copiers.push_back(std::make_unique<Copier>(relay_ips[i], lab_.password, fixture_.root, kBookCut));
      testing::eventually(10s, [&] { return lock_tickets(lock).size() >= i + 1; });
      ASSERT_EQ(lock_tickets(lock).size(), i + 1);
    }
    testing::eventually(10s, [&] { return part_size(dest) >= (2u << 20); });
    const auto tickets = lock_tickets(lock);
    ASSERT_EQ(tickets.size(), 3u);
    const auto killed_at = MonoClock::now();
    std::size_t told = 3;  // the copier told its shell was killed
    switch (victim) {
      case Victim::HoldersDesktop: copiers[0]->kill(); break;
      case Victim::HoldersShell: ::kill(static_cast<pid_t>(tickets[0].second), SIGKILL); told = 0; break;
      case Victim::WaitersDesktop: copiers[1]->kill(); break;
      case Victim::WaitersShell: ::kill(static_cast<pid_t>(tickets[1].second), SIGKILL); told = 1; break;
    }
    if (told < 3) {
      const std::string answer = copiers[told]->answer();
      EXPECT_LT(MonoClock::now() - killed_at, 5s) << "the shell's end was not said at once";
      EXPECT_NE(answer.find(told == 0 ? "Sync failed: the copy's shell on the Kobo ended before the copy did — try "
                                        "again: the copy resumes."
                                      : "Sync failed: the shell on the Kobo ended before it answered — try again."),
                std::string::npos)
          << answer;
    }
    const std::size_t desktop_killed = victim == Victim::HoldersDesktop ? 0 : victim == Victim::WaitersDesktop ? 1 : 3;
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string answer = copiers[i]->answer();
      if (i == desktop_killed) {
        EXPECT_EQ(answer, "");
      } else if (i != told) {
        EXPECT_NE(answer.find(kOpened), std::string::npos) << i << ": " << answer;
      }
    }
    watch.stop();
    EXPECT_EQ(watch.faults(), std::vector<std::string>());
    EXPECT_GT(watch.writers_seen(), 0u);
    EXPECT_EQ(read_file(on_device(dest)), epub);
    expect_nothing_left(lock);
  }
}

// The SSH server's process of a copy's connection stopped on the device (SIGSTOP) as the bytes
// go: the copy's shell, ended by its keeper, stayed a zombie under its stopped parent, which
// counted as a holder that runs, and the book stayed locked (on Dropbear until the Kobo
// restarted). A second copier that starts 5 s later copies the book once the first one's
// keeper has ended its shell: the quiet time after the last bytes (10 s here), a second of the
// keeper's turn, and the copy itself (less than 20 s in all here).
TEST_P(SyncFlowOnEachServer, AFrozenSessionHoldsTheBookOnlyForTheQuietTime) {
  const auto device = testing::kobo_spare_lab(GetParam());
  ASSERT_TRUE(device);
  ASSERT_TRUE(lab_.end_readers());
  const auto [dest, epub, lock] = book_copy(kBookCut);
  std::error_code ec;
  fs::remove(on_device(dest + ".part"), ec);
  constexpr std::uint64_t kQuietSecs = 10;
  testing::LinkRelay slow("127.0.0.104", device->ip, testing::LinkRelay::Shape{.bytes_per_second = 1u << 20});
  WriterWatch watch(lab_.tree, dest, lock);
  KoboOpenOutcome first;
  std::thread first_copier([&] {
    first = block_on(kobo_sync_and_open("127.0.0.104", SshPassword{lab_.password}, local(), kBookCut,
                                        {.quiet_secs = kQuietSecs}));
  });
  testing::eventually(10s, [&] { return part_size(dest) >= (2u << 20); });
  const auto tickets = lock_tickets(lock);
  // The shell's parent: the server's process of the connection, which serves all its channels.
  pid_t server = 0;
  std::string comm;
  if (const auto shell = tickets.size() == 1 ? testing::proc_stat(static_cast<int>(tickets[0].second)) : std::nullopt) {
    server = shell->ppid;
    if (const auto parent = testing::proc_stat(server)) comm = parent->comm;
  }
  if ((comm != "sshd" && comm != "dropbear") || ::kill(server, SIGSTOP) != 0) {
    first_copier.join();
    FAIL() << "no copy's server to stop: " << tickets.size() << " tickets, " << comm;
  }
  const auto frozen_at = MonoClock::now();
  std::this_thread::sleep_for(5s);
  const KoboOpenOutcome second = block_on(kobo_sync_and_open(device->ip, SshPassword{lab_.password}, local(), kBookCut));
  const auto took = MonoClock::now() - frozen_at;
  ::kill(server, SIGCONT);
  first_copier.join();
  watch.stop();

  EXPECT_TRUE(std::holds_alternative<KoboOpened>(second)) << kobo_open_result_json(second).dump();
  EXPECT_EQ(read_file(on_device(dest)), epub);
  EXPECT_LT(took, std::chrono::seconds(kQuietSecs + 20)) << "the frozen copy held the book too long";
  EXPECT_TRUE(std::holds_alternative<KoboFailed>(first)) << kobo_open_result_json(first).dump();
  EXPECT_EQ(watch.faults(), std::vector<std::string>());
  EXPECT_GT(watch.writers_seen(), 0u);
  expect_nothing_left(lock);
}

// A copy waits for the book's lock, which a process that runs holds, and its shell on the
// device is killed: the copy says so at once. It said, 155 s later, that the Kobo had stopped
// answering and should be woken.
TEST_P(SyncFlowOnEachServer, AShellKilledAsItWaitsIsSaidAtOnce) {
  const auto device = testing::kobo_spare_lab(GetParam());
  ASSERT_TRUE(device);
  const std::string dest = dest_of(kBook25MB);
  const fs::path lock = lock_of(dest);
  std::error_code ec;
  fs::remove_all(lock, ec);
  const fs::path held = lock / ("t.1." + testing::device_lock_identity(::getpid()));
  fs::create_directories(held);
  KoboOpenOutcome outcome;
  std::thread copier([&] { outcome = block_on(kobo_sync_and_open(device->ip, SshPassword{lab_.password}, local(), kBook25MB)); });
  testing::eventually(10s, [&] { return lock_tickets(lock).size() >= 2; });
  const auto tickets = lock_tickets(lock);
  ASSERT_EQ(tickets.size(), 2u);
  ::kill(static_cast<pid_t>(tickets[1].second), SIGKILL);
  const auto killed_at = MonoClock::now();
  copier.join();
  EXPECT_LT(MonoClock::now() - killed_at, 5s);
  EXPECT_EQ(outcome, KoboOpenOutcome(failed("Sync failed: the shell on the Kobo ended before it answered — try again.")));
  fs::remove(held);
  expect_nothing_left(lock);
}

// A /tmp a few inodes short of what a copy takes there. With exactly four free every copy said
// its shell on the Kobo had ended, and so did every retry: the step that cuts the partial file
// left its writer's name in the lock, so the writer after it needed a fifth name, and a name
// that could not be made was told as a lost lock. A copy now works or says that /tmp cannot hold
// its lock, and leaves nothing there.
TEST_P(SyncFlowOnEachServer, ATmpAFewInodesShortCopiesOrSaysSo) {
  const auto device = testing::kobo_spare_lab(GetParam());
  ASSERT_TRUE(device);
  const auto [dest, epub, lock] = book_copy(kBook25MB);
  // An earlier test's keeper would clean up in the tmpfs and leave its names beneath.
  ASSERT_TRUE(lab_.end_readers());
  ASSERT_EQ(lab_.jobs_left(60s), std::vector<std::string>());
  for (int free_inodes = 0; free_inodes <= 6; ++free_inodes) {
    SCOPED_TRACE(free_inodes);
    lab_.remove_books();
    testing::OddDeviceTmp tmp(lab_, testing::OddDeviceTmp::Kind::FewInodes, free_inodes);
    ASSERT_TRUE(tmp.mounted()) << std::strerror(errno);
    const auto outcome = block_on(kobo_sync_and_open(device->ip, SshPassword{lab_.password}, local(), kBook25MB));
    // The lock's folder, the copy's beat, its ticket and, while it chooses or writes, one more.
    if (free_inodes >= 4) {
      EXPECT_TRUE(std::holds_alternative<KoboOpened>(outcome)) << kobo_open_result_json(outcome).dump();
      if (std::holds_alternative<KoboOpened>(outcome)) {
        EXPECT_EQ(read_file(on_device(dest)), epub);
      }
    } else {
      EXPECT_EQ(outcome, KoboOpenOutcome(failed("Sync failed: the Kobo's /tmp cannot hold the copy's lock (No space "
                                                "left on device) — restart the Kobo, then try again.")));
    }
    expect_nothing_left(lock);
  }
}

// A take that held the lock said it had not when the nap before its last round had been ended
// by a signal: its status was the nap's (137), and the copy failed with a sentence of no meaning
// while its shell kept the ticket.
TEST_P(SyncFlowOnEachServer, ATakeWhoseNapASignalEndedHoldsTheLock) {
  const auto device = testing::kobo_spare_lab(GetParam());
  ASSERT_TRUE(device);
  lab_.set_profile("sleep() { command sleep \"$@\"; ( read -r p _ </proc/self/stat; kill -KILL \"$p\" ); }\n");
  const auto [dest, epub, lock] = book_copy(kBook25MB);
  std::error_code ec;
  fs::remove_all(lock, ec);
  // A holder that runs until the copier has waited for it.
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::pause();
    ::_exit(0);
  }
  std::string identity;
  testing::eventually(5s, [&] { return !(identity = testing::device_lock_identity(holder)).empty(); });
  fs::create_directories(lock / ("t.1." + identity));
  KoboOpenOutcome outcome;
  std::thread copier([&] { outcome = block_on(kobo_sync_and_open(device->ip, SshPassword{lab_.password}, local(), kBook25MB)); });
  testing::eventually(10s, [&] { return lock_tickets(lock).size() >= 2; });
  // Past a nap or two of the copier's: they end as a signal ends them.
  std::this_thread::sleep_for(2500ms);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  copier.join();
  EXPECT_TRUE(std::holds_alternative<KoboOpened>(outcome)) << kobo_open_result_json(outcome).dump();
  EXPECT_EQ(read_file(on_device(dest)), epub);
  expect_nothing_left(lock);
}

// A desktop stopped (a laptop's lid closed) while its step ran, past the step's deadline, with
// the device's answer come in time and waiting on the connection: it was told the Kobo had
// stopped answering, the deadline judged before what had arrived was read.
TEST_P(SyncFlowOnEachServer, ADesktopStoppedPastItsStepsDeadlineEndsTheStepWithTheAnswer) {
  const auto device = testing::kobo_spare_lab(GetParam());
  ASSERT_TRUE(device);
  const fs::path asked = lab_.tree / "tmp/asked";
  std::error_code ec;
  fs::remove(asked, ec);
  // A step of 0 s: its deadline is 10 s after its commands start.
  const auto desktop = Copier::step(device->ip, lab_.password, 0, "mkdir /tmp/asked; sleep 1; echo answered");
  ASSERT_TRUE(testing::eventually(10s, [&] { return fs::exists(asked); }));
  desktop->signal(SIGSTOP);
  std::this_thread::sleep_for(12s);
  desktop->signal(SIGCONT);
  EXPECT_EQ(desktop->answer(), "0\nanswered\n");
  fs::remove(asked, ec);
}

INSTANTIATE_TEST_SUITE_P(Servers, SyncFlowOnEachServer, ::testing::ValuesIn(testing::kSshDaemons),
                         [](const auto& info) { return std::string(testing::daemon_name(info.param)); });

// How the keeper of a stopped holder fares.
enum class HolderKeeper { Kept, Killed };

class SyncFlowWithAStoppedHolder
    : public SyncFlow,
      public ::testing::WithParamInterface<std::tuple<testing::SshDaemon, HolderKeeper>> {
 protected:
  // The keeper of the shell `holder` (device/keeper.sh): a process of the shell's group on the
  // device that is no job of the shell's, nor its server.
  int keeper_of(int holder) const {
    const auto shell = testing::proc_stat(holder);
    if (!shell) return 0;
    for (const auto& p : lab_.processes()) {
      const auto stat = testing::proc_stat(p.pid);
      if (!stat || p.pid == holder || stat->pgrp != shell->pgrp || p.comm == "sshd" || p.comm == "dropbear") continue;
      bool under_the_shell = false;
      for (int up = stat->ppid, hops = 0; up > 1 && hops < 16 && !under_the_shell; ++hops) {
        under_the_shell = up == holder;
        const auto parent = testing::proc_stat(up);
        up = parent ? parent->ppid : 0;
      }
      if (!under_the_shell) return p.pid;
    }
    return 0;
  }
};

// The holder's shell stopped (SIGSTOP) during the read-back check of a book already on the
// Kobo. TERM does not end a stopped process, and the KILL of its keeper came 5 s later, past the
// wait of a second copier, who was told another copy was running; with its keeper killed it
// held the book for good. A second copier that starts waiting as the holder is stopped, for 3 s
// more than the check's allowance, opens the book: the stopped shell is ended within a second of
// its allowance by its keeper, or within 2 s and a nap by the waiter.
TEST_P(SyncFlowWithAStoppedHolder, ASecondCopierOpensTheBookWithinItsWait) {
  const auto& [daemon, keeper] = GetParam();
  const auto device = testing::kobo_spare_lab(daemon);
  ASSERT_TRUE(device);
  ASSERT_TRUE(lab_.end_readers());
  ASSERT_EQ(lab_.jobs_left(60s), std::vector<std::string>());
  const auto [dest, epub, lock] = book_copy(kBookCut);
  fs::create_directories(on_device(dest).parent_path());
  write_file(on_device(dest), epub);
  std::error_code ec;
  for (const char* left : {"tmp/slow-sum", "tmp/summing"}) fs::remove(lab_.tree / left, ec);
  // The first digest of the first check takes its time, so the shell is stopped inside it.
  lab_.set_profile(
      "sha256sum() { if mkdir /tmp/slow-sum 2>/dev/null; then : >/tmp/summing; command sleep 30; fi; command "
      "sha256sum \"$@\"; }\n");
  const CopyTimeouts first_timeouts{.read_secs = 0};
  const std::uint64_t allowance = first_timeouts.read_timeout_secs(epub.size()) + 10;
  KoboOpenOutcome first, second;
  std::thread first_copier([&] {
    first = block_on(kobo_sync_and_open(device->ip, SshPassword{lab_.password}, local(), kBookCut, first_timeouts));
  });
  testing::eventually(30s, [&] { return fs::exists(lab_.tree / "tmp/summing"); });
  const int holder = lock_holder(lock);
  const int its_keeper = holder > 0 ? keeper_of(holder) : 0;
  if (holder <= 0 || its_keeper <= 0 || ::kill(holder, SIGSTOP) != 0) {
    first_copier.join();
    FAIL() << "no holder or keeper to stop: " << holder << ", " << its_keeper;
  }
  if (keeper == HolderKeeper::Killed) ::kill(its_keeper, SIGKILL);
  second = block_on(kobo_sync_and_open(device->ip, SshPassword{lab_.password}, local(), kBookCut,
                                       {.lock_wait_secs = allowance + 3}));
  ::kill(holder, SIGCONT);
  first_copier.join();
  EXPECT_TRUE(std::holds_alternative<KoboOpened>(second)) << kobo_open_result_json(second).dump();
  EXPECT_TRUE(std::holds_alternative<KoboFailed>(first)) << kobo_open_result_json(first).dump();
  EXPECT_EQ(read_file(on_device(dest)), epub);
  expect_nothing_left(lock);
  for (const char* left : {"tmp/slow-sum", "tmp/summing"}) fs::remove(lab_.tree / left, ec);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncFlowWithAStoppedHolder,
    ::testing::Combine(::testing::ValuesIn(testing::kSshDaemons),
                       ::testing::Values(HolderKeeper::Kept, HolderKeeper::Killed)),
    [](const auto& info) {
      return std::string(testing::daemon_name(std::get<0>(info.param))) +
             (std::get<1>(info.param) == HolderKeeper::Kept ? "_KeeperKept" : "_KeeperKilled");
    });

// A title whose file name, cut to what a Kobo's own storage takes (172 UTF-16 code units), is
// still more bytes than the lab's storage takes: "try again: the copy resumes" could never
// help, so the copy says what stops it.
TEST_F(SyncFlow, ANameTheStorageRefusesIsSaidAsWhatStopsIt) {
  std::string title;
  for (int i = 0; i < 150; ++i) title += "書";
  testing::calibre_sql(fixture_.db, "UPDATE books SET title = '" + title + "' WHERE id = 7");
  const std::string dest = dest_of(7);
  ASSERT_GT(fs::path(dest).filename().string().size(), 255u) << dest;
  const auto outcome = sync(7);
  EXPECT_EQ(outcome, KoboOpenOutcome(failed("Sync failed: the Kobo's storage refuses the book's file name as too long — "
                                            "shorten the book's title or author in the library, then copy it again.")))
      << kobo_open_result_json(outcome).dump();
}

TEST_F(SyncFlow, BookReadFromTheLabShare) {
  LAB_OR_SKIP(lab_smb, testing::smb_lab());
  const SmbSource smb = build_smb_source(lab_smb.host, lab_smb.share, "Calibre Library", lab_smb.user, lab_smb.pass, "");
  // The same library read from the folder the share serves.
  const LibraryLocation served = LocalLibrary{(fs::path(lab_smb.share_dir) / "Calibre Library").string()};
  auto expected = block_on(load_sync_book(served, 7));
  ASSERT_TRUE(expected.ok());
  const auto outcome = sync(7, smb);
  const auto* opened = std::get_if<KoboOpened>(&outcome);
  ASSERT_NE(opened, nullptr) << kobo_open_result_json(outcome).dump();
  EXPECT_EQ(opened->path, expected->dest);
  EXPECT_EQ(read_file(on_device(expected->dest)), expected->epub);
}

}  // namespace
}  // namespace shelvix
