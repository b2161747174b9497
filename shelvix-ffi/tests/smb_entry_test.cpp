// The library and cover entry points over the lab's SMB servers: the same answers as for the
// same library read from its folder, the on-disk copy, the errors the user sees, covers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/runtime.h"
#include "calibre_fixture.h"
#include "covers/covers.h"
#include "db/library_open.h"
#include "db/metadata_fetch.h"
#include "shelvix_ffi.h"
#include "smb/smb_fetch.h"
#include "smb_lab.h"
#include "test_images.h"
#include "reply_text.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

using namespace std::chrono_literals;
using testing::ImageFormat;
using testing::PrivateSmbServer;
using testing::image_header;
using testing::make_test_image;

// Takes ownership of the reply: take() frees it, so the pointer must not be used after this call.
Json reply_json(char* reply) { return Json::parse(take(reply)); }

// Fixture for requests that name an SMB library. The config helpers build the JSON text each entry
// point takes, and the add_ helpers write straight into the folder behind the share, recording
// what they made in created_ so that TearDown can remove it.
class SmbEntry : public testing::SmbLabTest {
 protected:
  // An empty `at` means the lab's own host. `extra` is merged last, so a key in it replaces the
  // default: {"remote_dir", lib} points the request at another library, while {"fresh", "1"} only
  // adds a key.
  std::string config(const std::string& at = "", Json extra = Json::object()) const {
    Json c = {{"source", "smb"},   {"host", at.empty() ? host : at}, {"share", share}, {"remote_dir", "Calibre Library"},
              {"user", user},      {"pass", pass},                   {"domain", ""}};
    c.update(extra);
    return print_json(c);
  }
  std::string fresh(const std::string& at = "") const { return config(at, {{"fresh", "1"}, {"diag", "1"}}); }
  // Without "fresh" the load may be answered from memory or from the on-disk copy; tests use this
  // to show which of them was taken.
  std::string plain(const std::string& at = "") const { return config(at, {{"diag", "1"}}); }
  std::string local_config() const {
    return print_json(Json{{"source", "local"}, {"local_dir", (fs::path(share_dir) / "Calibre Library").string()}});
  }
  // Describes the latest load only, so read it before the next request is made.
  Json diag() { return reply_json(ffi_last_diag())["ok"]; }
  // Asks for a cover to fit 187 by 240 and copies the bytes out before the buffer is freed. An
  // empty string means that no cover was given.
  std::string cover(const std::string& config_text, const std::string& book_path) {
    ByteBuf buf = ffi_cover(config_text.c_str(), book_path.c_str(), nullptr, 187, 240);
    std::string bytes(reinterpret_cast<const char*>(buf.data), buf.len);
    ffi_free_bytes(buf);
    return bytes;
  }
  // A book folder of this test's own on the share (as its owner, not its clients, may).
  std::string add_book_with_cover(const std::string& cover_bytes) {
    // The process id keeps test processes running side by side apart, and the count of folders
    // made so far keeps those of one test apart: process 1234 gets "Cover Book 1234-0 (7)" first
    // and "Cover Book 1234-1 (7)" next.
    const std::string folder = "Calibre Library/Lab Author/Cover Book " + std::to_string(::getpid()) + "-" +
                               std::to_string(created_.size()) + " (7)";
    const fs::path local = fs::path(share_dir) / folder;
    testing::write_file(local / "cover.jpg", cover_bytes);
    // Others need both read and execute on a folder to list it and reach the files in it. The add
    // option leaves the owner's bits as they are.
    fs::permissions(local, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(local / "cover.jpg", fs::perms::others_read, fs::perm_options::add);
    // Besides marking the folder for removal, this raises the count that the next folder's name is
    // made from.
    created_.push_back(local);
    return folder;
  }
  // A library of this test's own on the share; gives its folder inside the share.
  std::string add_library(std::size_t books) {
    const std::string folder = "Library " + std::to_string(::getpid()) + "-" + std::to_string(created_.size());
    const fs::path local = fs::path(share_dir) / folder;
    testing::write_calibre_library(local, {.books = books, .folders = false});
    fs::permissions(local, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(local / "metadata.db", fs::perms::others_read, fs::perm_options::add);
    created_.push_back(local);
    return folder;
  }
  // Runs after a failed ASSERT too, so a test that stops early does not leave its folders on the
  // share for the tests that follow.
  void TearDown() override {
    for (const auto& p : created_) fs::remove_all(p);
  }

  testing::TempHome home_;
  std::vector<fs::path> created_;
};

// The folder's replies serve as the expected values, so the test needs no fixed text: only the
// path prefix may differ between the two sources.
TEST_F(SmbEntry, EveryLibraryRequestAnswersAsForTheSameLibraryReadFromItsFolder) {
  const std::string local = local_config(), smb = config();
  const std::string local_prefix = (fs::path(share_dir) / "Calibre Library").string();
  const std::string smb_prefix = "smb://" + host + "/" + share + "/Calibre Library";
  const std::string params = print_json(Json{{"query", "a"}, {"sort_descending", true}});
  // std::function rather than a plain function pointer, because the last entry captures params.
  const std::function<char*(const char*)> requests[] = {
      [](const char* c) { return ffi_list_books(c, "", 0, 0, 0); },
      [](const char* c) { return ffi_list_books(c, "Austen", 1, 1, 0); },
      [](const char* c) { return ffi_list_books(c, "", 0, 0, 1); },
      [](const char* c) { return ffi_browse(c, "authors", 0, 0); },
      [](const char* c) { return ffi_browse(c, "series", 1, 1); },
      [](const char* c) { return ffi_browse(c, "tags", 0, 0); },
      [](const char* c) { return ffi_book_count(c); },
      [](const char* c) { return ffi_book_details(c, 3); },
      [](const char* c) { return ffi_book_details(c, 60); },
      [&](const char* c) { return ffi_search(c, params.c_str()); },
  };
  int i = 0;
  for (const auto& request : requests) {
    std::string expected = take(request(local.c_str()));
    // Without this check, the same error from both sources would count as agreement.
    ASSERT_EQ(expected.rfind("{\"ok\":", 0), 0u) << i << ": " << expected.substr(0, 300);
    for (std::size_t at = 0; (at = expected.find(local_prefix, at)) != std::string::npos; at += smb_prefix.size()) {
      expected.replace(at, local_prefix.size(), smb_prefix);
    }
    EXPECT_EQ(take(request(smb.c_str())), expected) << i;
    ++i;
  }
  // Rules out that the replies agreed only because both libraries were empty.
  EXPECT_EQ(reply_json(ffi_book_count(smb.c_str()))["ok"]["books"], 60);
}

TEST_F(SmbEntry, ALoadThatIsNotFreshTakesTheCopyOfItsOwnShareAndNoOther) {
  PrivateSmbServer a("127.0.0.32");
  const Json first = reply_json(ffi_book_count(fresh(a.address()).c_str()));
  ASSERT_EQ(first["ok"]["books"], 60) << first;
  Json d = diag();
  EXPECT_EQ(d["pooled"], "miss");
  EXPECT_EQ(d["copy_hit"], false);
  EXPECT_EQ(d["chunks_done"], d["chunks_total"]);
  EXPECT_EQ(d["bytes"], fs::file_size(fs::path(share_dir) / "Calibre Library/metadata.db"));

  // From here on only the on-disk copy can answer for this address.
  a.down();
  advance_cache_clock_for_tests(60s);  // past the memory cache: the next load looks for the copy
  EXPECT_EQ(reply_json(ffi_book_count(plain(a.address()).c_str()))["ok"]["books"], 60);
  d = diag();
  EXPECT_EQ(d["copy_hit"], true);
  // No connection was asked for at all, neither a pooled nor a new one.
  EXPECT_EQ(d["pooled"], "n/a");
  EXPECT_EQ(d["connect_ms"], 0);

  const std::string at = "smb://127.0.0.32/" + share + "/Calibre Library/metadata.db";
  // A fresh request must go to the server, so it fails here although a good copy is on disk.
  const std::string refused = reply_json(ffi_book_count(fresh(a.address()).c_str()))["error"];
  EXPECT_EQ(refused.rfind("Could not reach the Calibre database at " + at + ".\n", 0), 0u) << refused;
  // The pooled connection failed first; its text, not the refused reconnect's, is reported.
  EXPECT_NE(refused.find("connection reset"), std::string::npos) << refused;

  // Another server's library is never answered with this one's copy.
  const std::string other = reply_json(ffi_book_count(plain("127.0.0.33").c_str()))["error"];
  EXPECT_EQ(other.rfind("Could not reach the Calibre database at smb://127.0.0.33/", 0), 0u) << other;
  EXPECT_EQ(diag()["copy_stale"], false);
}

TEST_F(SmbEntry, AWriterBusyThroughTheWholeWaitGetsTheLastGoodCopyOrItsSentence) {
  const std::string lib = add_library(400);
  const fs::path db = fs::path(share_dir) / lib / "metadata.db";
  // Each request is fresh, so a copy in the reply is there because the fetch failed, not because
  // it was preferred.
  const auto books_of = [&](const std::string& remote_dir) {
    return reply_json(ffi_list_books(config("", {{"remote_dir", remote_dir}, {"fresh", "1"}}).c_str(), "", 0, 0, 0));
  };
  const Json first = books_of(lib);
  ASSERT_EQ(first["ok"].size(), 400u);
  // The copy's bytes, to be compared once the fetches against the busy writer have given up.
  const std::string good = testing::read_file(metadata_cache_path(LibraryKind::Smb));
  // Half of each attempt's limit is spent waiting for the writer.
  set_load_time_limits_for_tests(4s, 4s);
  {
    const testing::CommitsInsideReads busy(db);
    // The copy of the last good fetch answers, even a fresh request, and stays as it was; the
    // reply says what it is.
    const Json from_copy = books_of(lib);
    EXPECT_EQ(from_copy["ok"], first["ok"]);
    EXPECT_FALSE(first.contains("warning"));
    EXPECT_EQ(from_copy["warning"],
              "Calibre is writing the library \u2014 this is the library as it was less than a minute ago; Reload "
              "shows the latest once Calibre is done");
    // More than one commit landed, so the load met the writer again after its first disturbed
    // read.
    EXPECT_GT(busy.landed(), 1);
    EXPECT_TRUE(testing::read_file(metadata_cache_path(LibraryKind::Smb)) == good);
    // With neither a copy nor bytes in memory, the user is told why.
    fs::remove(metadata_cache_path(LibraryKind::Smb));
    // The trailing slash spells the same folder differently, so the bytes held in memory for the
    // first spelling do not answer.
    EXPECT_EQ(books_of(lib + "/")["error"], "Calibre is writing the library \u2014 try again in a moment");
  }

  // A writer that stops while the load waits: the load reads the library as it is then.
  // The whole limit, so that a busy machine cannot end the wait before the writer does.
  set_load_time_limits_for_tests(kLoadTimeLimit, kLoadTimeLimit);
  // This writer stops after three commits, unlike the one above, which outlasts the wait.
  const testing::CommitsInsideReads three(db, 3);
  // A leading slash gives a third spelling of the same folder.
  const Json after = books_of("/" + lib);
  ASSERT_EQ(after["ok"].size(), 400u) << after.dump().substr(0, 300);
  EXPECT_EQ(three.landed(), 3);
  // The text of the third commit is in the reply, so it was read after the writer's last change
  // and not taken from an earlier state.
  EXPECT_NE(after.dump().find("Busy 3"), std::string::npos);
}

TEST_F(SmbEntry, ACommitInsideTheFetchIsNeverServedNorKept) {
  for (const auto& commit : testing::calibre_commits()) {
    SCOPED_TRACE(commit.name);
    const std::string lib = add_library(8000);
    const fs::path db = fs::path(share_dir) / lib / "metadata.db";
    // Larger than the chunks read ahead of the first one, so the commit lands in the read.
    const std::uint64_t size = fs::file_size(db);
    // 5u << 20 is 5,242,880 bytes, or 5 MiB.
    ASSERT_GT(size, 5u << 20);
    const testing::CommitInsideRead landing(db, commit.sql);
    const Json counted = reply_json(ffi_book_count(config("", {{"remote_dir", lib}, {"fresh", "1"}}).c_str()));
    ASSERT_TRUE(counted.contains("ok")) << counted.dump();
    // If the commit missed the read, the checks below would pass without having tested anything.
    ASSERT_TRUE(landing.landed());
    // The string_view makes this a comparison of text rather than of pointers. This commit must
    // also make the file shorter than the size taken before the fetch.
    if (commit.name == std::string_view("vacuumed")) {
      EXPECT_LT(fs::file_size(db), size) << "the file did not shrink";
    }
    const std::string kept = testing::read_file(metadata_cache_path(LibraryKind::Smb));
    // A mix of pages from before and after the commit matches no committed state and fails here.
    EXPECT_TRUE(landing.committed_state(kept)) << "the copy is no state Calibre committed";
    // The next start answers from that copy, whole.
    const Json tags = reply_json(ffi_browse(config("", {{"remote_dir", lib}}).c_str(), "tags", 0, 0));
    EXPECT_TRUE(tags.contains("ok")) << tags.dump().substr(0, 300);
  }
}

TEST_F(SmbEntry, ACopyThatNoLongerOpensIsFetchedAgain) {
  ASSERT_EQ(reply_json(ffi_book_count(fresh().c_str()))["ok"]["books"], 60);
  const fs::path copy = metadata_cache_path(LibraryKind::Smb);
  {
    // Damaged in place: the same file, size and record.
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    // These 16 bytes exactly cover the header string that every SQLite file begins with, so the
    // file no longer opens as a database. Opening with in and out keeps the rest of the content,
    // and the end of the block flushes the write before the next load.
    f.write("not a database!!", 16);
  }
  advance_cache_clock_for_tests(60s);
  const Json count = reply_json(ffi_book_count(plain().c_str()));
  // Compares the whole reply, so a warning beside "ok" would fail as well.
  EXPECT_EQ(count, Json({{"ok", {{"books", 60}}}}));
  EXPECT_EQ(diag()["copy_hit"], false);
  EXPECT_TRUE(testing::read_file(copy) == local_bytes("Calibre Library/metadata.db"));
}

// Here the damage sits in one table: the file opens and the book count works, and only a statement
// that reads the tags finds it.
TEST_F(SmbEntry, ACopyThatAStatementFindsMalformedIsFetchedAgain) {
  const std::string lib = add_library(400);
  const fs::path db = fs::path(share_dir) / lib / "metadata.db";
  const std::string good = testing::read_file(db);
  const std::string fetch = config("", {{"remote_dir", lib}, {"fresh", "1"}}), kept = config("", {{"remote_dir", lib}});
  testing::write_file(db, testing::with_damaged_table(db, "tags"));
  // The count succeeds on the damaged file, which is how the damaged bytes come to be kept as the
  // copy.
  ASSERT_EQ(reply_json(ffi_book_count(fetch.c_str()))["ok"]["books"], 400);
  // The share is sound again before the next load, so a second fetch can succeed.
  testing::write_file(db, good);
  advance_cache_clock_for_tests(60s);  // past the memory cache: the next load takes the copy
  const Json tags = reply_json(ffi_browse(kept.c_str(), "tags", 0, 0));
  EXPECT_TRUE(tags.contains("ok")) << tags.dump().substr(0, 300);
  EXPECT_TRUE(testing::read_file(metadata_cache_path(LibraryKind::Smb)) == good);
}

TEST_F(SmbEntry, FetchedBytesThatAreNoCalibreLibraryAreNotKeptAsTheCopy) {
  ASSERT_EQ(reply_json(ffi_book_count(fresh().c_str()))["ok"]["books"], 60);
  const std::string lib = add_library(3);
  // 4096 bytes of one letter: they can be fetched in full but are no database.
  testing::write_file(fs::path(share_dir) / lib / "metadata.db", std::string(4096, 'g'));
  const Json garbage = reply_json(ffi_book_count(config("", {{"remote_dir", lib}, {"fresh", "1"}}).c_str()));
  EXPECT_EQ(garbage["error"], "Calibre database unreadable: file is not a database");
  // The copy's path depends on the library kind alone, so keeping the garbage would have
  // overwritten the good copy of the other library.
  EXPECT_TRUE(testing::read_file(metadata_cache_path(LibraryKind::Smb)) == local_bytes("Calibre Library/metadata.db"));
}

TEST_F(SmbEntry, TheUserSeesWhichLoginOrPlaceFailed) {
  // `changes` goes over the default config, `starts_with` is the sentence for the user with the
  // full place in it, and `holds` is a part of the technical cause given after it.
  struct Case {
    const char* name;
    Json changes;
    std::string starts_with;
    std::string holds;
  } cases[] = {
      {"wrong_password", {{"pass", "wrong"}},
       "SMB login failed for smb://" + host + "/" + share + "/Calibre Library/metadata.db.\nCheck Settings \u2192 SMB "
       "user and password.\n",
       "logon failure"},
      {"missing_folder", {{"remote_dir", "/Nowhere/"}},
       "Calibre database not found at smb://" + host + "/" + share + "/Nowhere/metadata.db.\n", "object name not found"},
      {"missing_share", {{"share", "nosuch"}}, "Calibre database not found at smb://" + host + "/nosuch/", "STATUS_BAD_NETWORK_NAME"},
      {"closed_port", {{"host", "127.0.0.2"}}, "Could not reach the Calibre database at smb://127.0.0.2/", "connection refused"},
  };
  for (const auto& c : cases) {
    const std::string message = reply_json(ffi_book_count(config("", c.changes).c_str()))["error"];
    EXPECT_EQ(message.rfind(c.starts_with, 0), 0u) << c.name << ": " << message;
    EXPECT_NE(message.find(c.holds), std::string::npos) << c.name << ": " << message;
    // "wrong" is the password sent in the first case, so finding it would mean that the message
    // repeats the password.
    EXPECT_EQ(message.find("wrong"), std::string::npos) << c.name << ": no password in a message";
  }
}

TEST_F(SmbEntry, ALoadWhoseFirstAttemptStallsIsAnsweredByItsSecond) {
  // Only the stalled attempt is cut short: the retry takes what it takes on a loaded machine.
  set_load_time_limits_for_tests(1s, kLoadTimeLimit);
  PrivateSmbServer a("127.0.0.35");
  // A pooled connection whose server process then stops answering.
  ASSERT_TRUE(block_on(smb_fetch_pooled(login(a.address()), share, "odd/A.txt", nullptr, UINT64_MAX)).bytes.ok());
  // A stalled server neither answers nor refuses, so only the time limit ends the attempt.
  a.stall();
  EXPECT_EQ(reply_json(ffi_book_count(fresh(a.address()).c_str()))["ok"]["books"], 60);
  const Json d = diag();
  EXPECT_EQ(d["attempts"], 2);
  // The fetch1_ keys describe the abandoned first attempt; the keys without that prefix describe
  // the one that answered.
  EXPECT_EQ(d["fetch1_pooled"], "hit");
  EXPECT_EQ(d["fetch1_read_ms"], 0) << "abandoned in its read: no read figures yet";
  // The first attempt ran for its full limit of 1 s.
  EXPECT_GE(d["fetch1_ms"].get<std::uint64_t>(), 1000u);
  // The second attempt opened a connection of its own instead of reusing the stalled one.
  EXPECT_EQ(d["pooled"], "miss");
  EXPECT_EQ(d["chunks_done"], d["chunks_total"]);
}

TEST_F(SmbEntry, ACoverFromAShareThatStopsAnsweringIsGivenUpAtTheLimit) {
  PrivateSmbServer a("127.0.0.36");
  // A pooled connection whose server process then stops answering.
  ASSERT_TRUE(block_on(smb_fetch_pooled(login(a.address()), share, "odd/A.txt", nullptr, UINT64_MAX)).bytes.ok());
  a.stall();
  auto location = parse_library_source(Json::parse(config(a.address())));
  ASSERT_TRUE(location.ok());
  const std::string book = "smb://" + a.address() + "/" + share + "/Calibre Library/Lab Author/Any (1)";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cover_fetch_with_timeout(*location, book, {}, 500ms));
  // Given up at the cover's limit, not at the 10 s limit of an SMB read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST_F(SmbEntry, ACoverComesOverSmbAsAThumbnailAndStaysCachedWithTheServerDown) {
  PrivateSmbServer server("127.0.0.31");
  const std::string folder = add_book_with_cover(make_test_image({ImageFormat::Jpeg, 600, 900}));
  const std::string book = "smb://127.0.0.31/" + share + "/" + folder;
  const auto bytes = cover(config(server.address()), book);
  const auto h = image_header(bytes);
  ASSERT_TRUE(h);
  // A 600 by 900 cover must fit 187 by 240. The height is the tighter bound, 240 / 900 against 187
  // / 600, so the width becomes 600 * 240 / 900 = 160 and the proportions stay.
  EXPECT_EQ(h->width, 160);
  EXPECT_EQ(h->height, 240);

  server.down();
  EXPECT_EQ(cover(config(server.address()), book), bytes) << "from the core's cover cache";
  // The counterpart: a cover not asked for before gives nothing while the server is down, so the
  // bytes above can only have come from the cache.
  const std::string uncached = add_book_with_cover(make_test_image({ImageFormat::Jpeg, 600, 900}));
  EXPECT_EQ(cover(config(server.address()), "smb://127.0.0.31/" + share + "/" + uncached), "");
}

TEST_F(SmbEntry, ABookFileNamesItsFolderAndAnotherShareHasNoCover) {
  // PNG data under the name cover.jpg still has to give a cover.
  const std::string folder = add_book_with_cover(make_test_image({ImageFormat::Png, 100, 150}));
  // No book.epub was written: the path only has to lead to the folder that holds the cover.
  EXPECT_FALSE(cover(config(), "smb://" + host + "/" + share + "/" + folder + "/book.epub").empty());
  EXPECT_EQ(cover(config(), "smb://" + host + "/" + share + "/Calibre Library/nobody"), "");
  // The folder exists on the configured share, but the path names a different one, so no cover may
  // be given.
  EXPECT_EQ(cover(config(), "smb://" + host + "/other/" + folder), "");
}

}  // namespace
}  // namespace shelvix
