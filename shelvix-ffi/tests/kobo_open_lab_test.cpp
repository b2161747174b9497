// ffi_kobo_open against the fake Kobos of the lab: the predicted path, the device list and its
// index, the refresh, the outcomes, the launchers, and hostile titles and file names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "calibre_fixture.h"
#include "epub_builder.h"
#include "kobo/data_files.h"
#include "kobo/device_index.h"
#include "base/runtime.h"
#include "kobo/device_path.h"
#include "kobo/library_lookup.h"
#include "kobo_open_lab.h"
#include "link_relays.h"
#include "reply_text.h"
#include "shelvix_ffi.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using shelvix::Json;
using shelvix::testing::read_file;
using shelvix::testing::write_file;
using Paths = std::vector<std::string>;

// Takes every book and every record of a launch off a device; its launchers stay.
void clear_device(const fs::path& tree) {
  for (const auto& entry : fs::directory_iterator(tree / "mnt/onboard")) {
    const auto name = entry.path().filename();
    // These two folders hold the launchers, /mnt/onboard/.adds/koreader/koreader.sh and
    // /mnt/onboard/koreader/koreader.sh. Removing them would make later opens fail for want of a
    // launcher.
    if (name != ".adds" && name != "koreader") fs::remove_all(entry.path());
  }
  // The launch records lie here, and launches() reads them all, so one left by an earlier test
  // would count as a launch of the next.
  for (const auto& entry : fs::directory_iterator(tree / "tmp")) fs::remove_all(entry.path());
}

// Puts a book file on a device at its device path.
void place(const fs::path& tree, const std::string& device_path, const std::string& bytes = "EPUB bytes") {
  // The leading slash has to go: joining an absolute path with / would drop the tree and write to
  // the real /mnt/onboard. "/mnt/onboard/A/x.epub" becomes tree/mnt/onboard/A/x.epub.
  const fs::path file = tree / device_path.substr(1);
  fs::create_directories(file.parent_path());
  write_file(file, bytes);
}

// Every path a launcher of the device was given, exactly.
std::multiset<std::string> launches(const fs::path& tree) {
  std::multiset<std::string> args;
  for (const auto& entry : fs::directory_iterator(tree / "tmp")) {
    // The whole content of a record is taken as one path, so a stray newline or a cut name shows
    // as a difference. The multiset keeps equal paths apart, so a book launched twice is seen as
    // two.
    if (entry.path().filename().string().starts_with("koreader-launch.")) args.insert(read_file(entry.path()));
  }
  return args;
}

// What an injected "touch pwned-N" would have left in root's home (the shell's folder) or /tmp.
void expect_nothing_ran(const fs::path& tree) {
  for (const char* folder : {"root", "tmp"}) {
    for (const auto& entry : fs::directory_iterator(tree / folder)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("pwned")) << entry.path();
    }
  }
}

// A generated library in which every book has an EPUB.
shelvix::testing::CalibreFixture library_with_epubs(const fs::path& root, std::size_t books) {
  shelvix::testing::CalibreFixtureSpec spec;
  spec.books = books;
  // Called for a book of the fixture to get its EPUB. Returning bytes for each one means any book
  // can be asked for its size, and the title inside the file agrees with the library's.
  spec.epub = [](const shelvix::testing::FixtureBook& b) -> std::optional<std::string> {
    shelvix::testing::EpubOptions options;
    options.title = b.title;
    return shelvix::testing::epub_bytes(options);
  };
  return shelvix::testing::write_calibre_library(root, spec);
}

// The open started `path`, and the device's launcher was given exactly that, once.
void expect_opened(const Json& out, const std::string& path, const fs::path& tree) {
  EXPECT_EQ(out["status"], "opened") << out;
  EXPECT_EQ(out["path"], path);
  EXPECT_EQ(launches(tree), std::multiset<std::string>{path});
}

// The path the client expects for a book, made with the client's own functions: the author goes in
// twice, once in sort form and once in display form. Tests that use it show that an open agrees
// with the prediction; the literal path in BookAtItsPredictedPathOpensWithoutAListing pins the
// form itself.
std::string predicted(const std::string& title, const std::string& author) {
  return shelvix::predict_kobo_path(title, shelvix::author_sort_form(author), shelvix::author_display_form(author));
}

// Gives each test cleared devices and a home of its own, so a kept list exists only if the test
// writes one or an open makes one. A test places files in a device tree, may write the kept list,
// calls open, and then checks three things: the reply, the launch records in the tree, and the
// list left behind.
class KoboOpenLab : public ::testing::Test {
 protected:
  void SetUp() override {
    LAB_OR_SKIP(found, shelvix::testing::kobo_open_lab());
    lab = found;
    // The device trees outlive a test, so they are cleared before each one rather than after.
    // Whatever a failed test left behind cannot reach the next.
    for (const fs::path& tree : {lab.tree, lab.fallback_tree, lab.bare_tree}) clear_device(tree);
  }
  Json open(const std::string& ip, const std::string& title, const std::string& author, Json more = Json::object()) {
    Json request = {{"ip", ip}, {"password", lab.base.password}, {"title", title}, {"author", author}};
    // Keys in more win over the four set above. The library tests use it to add the source, its
    // location and the book id.
    request.update(more);
    const std::string reply = take(ffi_kobo_open(shelvix::print_json(request).c_str()));
    auto parsed = shelvix::parse_json(reply);
    // An error reply fails the test here with its text, since the tests of this fixture expect
    // even a failed open to arrive inside "ok".
    EXPECT_TRUE(parsed && parsed->contains("ok")) << reply;
    return parsed && parsed->contains("ok") ? (*parsed)["ok"] : Json();
  }
  fs::path index_file() const { return shelvix::kobo_data_file(shelvix::kKoboIndexName); }

  shelvix::testing::TempHome home_;
  shelvix::testing::ScopedEnv no_agent_{"SSH_AUTH_SOCK", std::nullopt};
  shelvix::testing::KoboOpenLab lab;
};

TEST_F(KoboOpenLab, BookAtItsPredictedPathOpensWithoutAListing) {
  // The title " The Hobbit " loses its outer blanks and has its article moved behind, giving
  // "Hobbit, The". The author's folder is the sort form "Arden, K. L. M." without its final dot,
  // while the file name keeps the display form "K. L. M. Arden".
  const std::string path = "/mnt/onboard/Arden, K. L. M/Hobbit, The - K. L. M. Arden.kepub.epub";
  place(lab.tree, path);
  const Json out = open(lab.ip, " The Hobbit ", "K. L. M. Arden");
  EXPECT_EQ(out["status"], "opened") << out;
  EXPECT_EQ(out["path"], path);
  const std::string output = out["output"];
  EXPECT_NE(output.find("launched: " + path), std::string::npos) << output;
  EXPECT_EQ(launches(lab.tree), std::multiset<std::string>{path});
  EXPECT_FALSE(fs::exists(index_file()));  // neither read nor written: no listing was needed
}

TEST_F(KoboOpenLab, BookFoundThroughTheListingAndTheListKept) {
  // The match ignores case and the order of the author's names: "Dune" by "Holm, Frida" finds
  // "dune - frida holm". The file lies outside the predicted folder, so the listing is needed to
  // find it.
  place(lab.tree, "/mnt/onboard/Books/dune - frida holm.epub");
  place(lab.tree, "/mnt/onboard/Books/Other Book.kepub.epub");
  place(lab.tree, "/mnt/onboard/Books/notes.pdf");
  // This file and the "._" one below would match the title and author as well. If the listing took
  // either in, the open would be ambiguous instead of opened.
  place(lab.tree, "/mnt/onboard/.kobo/kepub/Dune Frida Holm.epub");
  place(lab.tree, "/mnt/onboard/Books/._Dune Frida Holm.epub");
  const Json out = open(lab.ip, "Dune", "Holm, Frida");
  expect_opened(out, "/mnt/onboard/Books/dune - frida holm.epub", lab.tree);
  // The PDF, the file under .kobo and the "._" file are absent from the kept list, while the book
  // that was not asked for is in it: the list holds the device's books, not the matches. The
  // comparison is exact, so the order of the lines counts.
  EXPECT_EQ(read_file(index_file()), "/mnt/onboard/Books/Other Book.kepub.epub\n/mnt/onboard/Books/dune - frida holm.epub\n");
}

TEST_F(KoboOpenLab, TheKeptListIsUsedInsteadOfAListing) {
  // The device holds two matches (a listing would be ambiguous); the kept list names one.
  place(lab.tree, "/mnt/onboard/A/Emma - Jane Austen.epub");
  place(lab.tree, "/mnt/onboard/B/Emma - Jane Austen.epub");
  // The carriage return and the empty line test the reading of the list. If the return stayed part
  // of the path, the launcher would be asked for a file that does not exist.
  write_file(index_file(), "/mnt/onboard/B/Emma - Jane Austen.epub\r\n\n");
  const Json out = open(lab.ip, "Emma", "Jane Austen");
  EXPECT_EQ(out["status"], "opened") << out;
  EXPECT_EQ(out["path"], "/mnt/onboard/B/Emma - Jane Austen.epub");
  EXPECT_EQ(read_file(index_file()), "/mnt/onboard/B/Emma - Jane Austen.epub\n");  // written back plain
}

TEST_F(KoboOpenLab, ABookMissingFromTheKeptListIsFoundByOneRefresh) {
  place(lab.tree, "/mnt/onboard/A/Old - Ann Bee.epub");
  place(lab.tree, "/mnt/onboard/New/Persuasion - Jane Austen.epub");
  // The list is valid but older than the second book, so the lookup in it finds nothing and the
  // device has to be listed.
  write_file(index_file(), "/mnt/onboard/A/Old - Ann Bee.epub\n");
  const Json out = open(lab.ip, "Persuasion", "Jane Austen");
  EXPECT_EQ(out["status"], "opened") << out;
  EXPECT_EQ(out["path"], "/mnt/onboard/New/Persuasion - Jane Austen.epub");
  // The refresh writes the whole new listing, so the old book stays because it is still on the
  // device.
  EXPECT_EQ(read_file(index_file()), "/mnt/onboard/A/Old - Ann Bee.epub\n/mnt/onboard/New/Persuasion - Jane Austen.epub\n");
}

TEST_F(KoboOpenLab, AMovedBookOfTheKeptListIsFoundAgainAfterTheLaunchMissesIt) {
  // The list was kept before the book moved (or on another device): the launch finds no file.
  write_file(index_file(), "/mnt/onboard/Old place/Emma - Jane Austen.epub\n");
  place(lab.tree, "/mnt/onboard/New place/Emma - Jane Austen.epub");
  const Json out = open(lab.ip, "Emma", "Jane Austen");
  expect_opened(out, "/mnt/onboard/New place/Emma - Jane Austen.epub", lab.tree);
  // The old place is gone from the list: the refresh replaces the list rather than adding to it,
  // or the next open would meet two matches.
  EXPECT_EQ(read_file(index_file()), "/mnt/onboard/New place/Emma - Jane Austen.epub\n");
}

TEST_F(KoboOpenLab, ADeletedBookOfTheKeptListIsReportedMissing) {
  write_file(index_file(), "/mnt/onboard/Gone/Emma - Jane Austen.epub\n");
  // An unrelated book keeps the listing from being empty, so this covers a device that has books
  // but not this one. The empty device has its own test further down.
  place(lab.tree, "/mnt/onboard/Other/Unrelated - Bo Lee.epub");
  const Json out = open(lab.ip, "Emma", "Jane Austen");
  EXPECT_EQ(out["status"], "missing") << out;
  // The request names no library, so there is no EPUB to measure and -1 stands for an unknown
  // size.
  EXPECT_EQ(out["size_bytes"], -1);
  EXPECT_TRUE(launches(lab.tree).empty());
}

// Each used to open a book that was not it: "On Board" found its words in /mnt/onboard (and
// opened Tide), "Dune" its title in another author's Dune Messiah.
TEST_F(KoboOpenLab, ABookThatIsNotThereIsMissingRatherThanAnotherOpened) {
  place(lab.tree, "/mnt/onboard/Holm, Frida/Tide - Frida Holm.kepub.epub");
  place(lab.tree, "/mnt/onboard/Herbert, Frank/Dune Messiah - Frank Herbert.kepub.epub");
  for (const char* title : {"On Board", "Dune"}) {
    const Json out = open(lab.ip, title, "Frida Holm");
    EXPECT_EQ(out["status"], "missing") << out;
    EXPECT_EQ(out["predicted"], predicted(title, "Frida Holm"));
  }
  EXPECT_TRUE(launches(lab.tree).empty());
}

TEST_F(KoboOpenLab, MissingBookCarriesTheSizeOfTheLibrarysEpub) {
  shelvix::testing::TempDir library;
  const auto fixture = library_with_epubs(library.path(), 4);
  const auto& book = fixture.books[1];
  // The expected size comes from the file the fixture wrote, so the test does not depend on how
  // large a generated EPUB turns out.
  const auto epub_size = read_file(library.path() / book.path / (book.file_name + ".epub")).size();
  // Two books that do not match, which the message below must report as "strict 2 books, 0
  // matched".
  place(lab.tree, "/mnt/onboard/Other/Unrelated - Bo Lee.epub");
  place(lab.tree, "/mnt/onboard/Other/Another - Bo Lee.epub");

  const Json out = open(lab.ip, "Zzyzx Qwv", "Nobody Here",
                        {{"source", "local"}, {"local_dir", library.path().string()}, {"book_id", book.id}});
  const std::string expected_path = predicted("Zzyzx Qwv", "Nobody Here");
  // The message names the author by the last name alone, "Here" for "Nobody Here". It shows the
  // predicted path without its first 13 characters, the length of "/mnt/onboard/". The whole
  // object is compared, so an extra key would fail too.
  EXPECT_EQ(out, (Json{{"status", "missing"},
                       {"predicted", expected_path},
                       {"size_bytes", epub_size},
                       {"message", "No match for: \"Zzyzx Qwv\" by Here (predicted: " + expected_path.substr(13) +
                                       " not found → strict 2 books, 0 matched)\nCheck Calibre Kobo template or "
                                       "re-sync Kobo."}}));
  // A book id given as text is no library lookup: the size stays unknown.
  const Json without = open(lab.ip, "Zzyzx Qwv", "Nobody Here",
                            {{"source", "local"}, {"local_dir", library.path().string()}, {"book_id", "2"}});
  EXPECT_EQ(without["size_bytes"], -1);
  EXPECT_TRUE(launches(lab.tree).empty());
}

TEST_F(KoboOpenLab, MissingBookOfAnSmbLibraryCarriesTheSizeReadFromTheShare) {
  LAB_OR_SKIP(smb, shelvix::testing::smb_lab());
  shelvix::testing::TempDir helpers;
  shelvix::testing::ScopedEnv tmpdir("TMPDIR", helpers.path().string());
  // The share's own files, read here directly, tell what the size must be.
  const fs::path folder = fs::path(smb.share_dir) / "Calibre Library";
  // The same lookup runs on the share's folder as a local library, so both ways must agree on book
  // 3. block_on waits for the lookup to finish.
  const std::int64_t expected =
      shelvix::block_on(shelvix::library_book_facts({shelvix::LocalLibrary{folder.string()}, 3})).epub_size;
  // An unknown size is -1, so without this check two failed lookups would agree and the test would
  // pass without having read anything.
  ASSERT_GT(expected, 0);
  place(lab.tree, "/mnt/onboard/Other/Unrelated - Bo Lee.epub");
  const Json out = open(lab.ip, "Zzyzx Qwv", "Nobody Here",
                        {{"source", "smb"},
                         {"host", smb.host},
                         {"share", smb.share},
                         {"remote_dir", "Calibre Library"},
                         {"user", smb.user},
                         {"pass", smb.pass},
                         {"book_id", 3}});
  EXPECT_EQ(out["status"], "missing") << out;
  EXPECT_EQ(out["size_bytes"], expected);
}

TEST_F(KoboOpenLab, SeveralMatchesAreAmbiguousWithoutARefresh) {
  // Neither file is on the device: a refresh would rewrite the kept list.
  const std::string kept = "/mnt/onboard/A/Emma - Jane Austen.epub\n/mnt/onboard/B/Emma - Jane Austen.epub\n";
  write_file(index_file(), kept);
  const Json out = open(lab.ip, "Emma", "Jane Austen");
  // Each match is listed on a line of its own, without "/mnt/onboard/", so that the user can tell
  // the two apart. The object has no "path" key, as neither file was chosen.
  EXPECT_EQ(out, (Json{{"status", "ambiguous"},
                       {"message", "2 matches for \"Emma\" by Austen (strict) — ambiguous, not opening:\n"
                                   "  A/Emma - Jane Austen.epub\n  B/Emma - Jane Austen.epub"}}));
  EXPECT_EQ(read_file(index_file()), kept);
}

// The tests that run behind both of the lab's SSH servers.
class KoboOpenLabBoth : public KoboOpenLab, public ::testing::WithParamInterface<shelvix::testing::SshDaemon> {
 protected:
  // The test asks the lab for an address by this daemon, through ip_for, empty_ip_for or
  // unmounted_ip_for, so each body runs unchanged once per server.
  shelvix::testing::SshDaemon daemon() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Daemons, KoboOpenLabBoth, ::testing::ValuesIn(shelvix::testing::kSshDaemons),
                         [](const auto& info) { return std::string(shelvix::testing::daemon_name(info.param)); });

// The whole reply for a device whose storage is not there. It has to stay distinct from "missing",
// which is the answer for a mounted device without the book and carries a predicted path and a
// size.
const Json kNotMounted = {{"status", "failed"},
                          {"code", 1},
                          {"message", "No books found on Kobo (find returned empty) — is /mnt/onboard mounted?"}};

// Used to fail as if the storage were not there, so that the first book could never be sent.
TEST_P(KoboOpenLabBoth, TheFirstBookForAnEmptyKoboIsMissingWithItsSize) {
  shelvix::testing::TempDir library;
  const auto fixture = library_with_epubs(library.path(), 3);
  const auto& book = fixture.books[0];
  const auto epub_size = read_file(library.path() / book.path / (book.file_name + ".epub")).size();
  // The title, author and id belong to one book of the library, so the reply can hold both the
  // path predicted for it and the size of its EPUB.
  const Json out = open(lab.empty_ip_for(daemon()), book.title, book.authors.front(),
                        {{"source", "local"}, {"local_dir", library.path().string()}, {"book_id", book.id}});
  EXPECT_EQ(out["status"], "missing") << out;
  EXPECT_EQ(out["predicted"], predicted(book.title, book.authors.front()));
  EXPECT_EQ(out["size_bytes"], epub_size);
  // The listing was empty, and an empty listing must not be kept as the device's list.
  EXPECT_FALSE(shelvix::load_kobo_index());
}

TEST_P(KoboOpenLabBoth, AKoboWithoutItsStorageFailsAndKeepsNoList) {
  // With no list kept, the device itself has to be asked, and a listing from absent storage must
  // not be taken for an empty library.
  EXPECT_EQ(open(lab.unmounted_ip_for(daemon()), "Emma", "Jane Austen"), kNotMounted);
  EXPECT_FALSE(fs::exists(index_file()));
  // A kept list that names the book changes nothing: the storage it lies on is not there.
  const std::string kept = "/mnt/onboard/A/Emma - Jane Austen.epub\n";
  write_file(index_file(), kept);
  EXPECT_EQ(open(lab.unmounted_ip_for(daemon()), "Emma", "Jane Austen"), kNotMounted);
  EXPECT_EQ(read_file(index_file()), kept);
}

// A kept path the device no longer has used to end in "Failed to open on Kobo: not found: …"
// when the device had no book left.
TEST_P(KoboOpenLabBoth, AKeptPathNoLongerOnAnEmptyKoboIsMissing) {
  // The two lists reach the refresh by different ways. The first names the wanted book, so the
  // launch is tried and finds no file; the second names another book, so the lookup in the list
  // already fails. Both must end as "missing".
  for (const char* kept : {"/mnt/onboard/Gone/Emma - Jane Austen.epub\n", "/mnt/onboard/X/Other - Bo Lee.epub\n"}) {
    write_file(index_file(), kept);
    const Json out = open(lab.empty_ip_for(daemon()), "Emma", "Jane Austen");
    EXPECT_EQ(out["status"], "missing") << out;
    const std::string message = out.value("message", "");
    // The kept list has one line, so "0 books" shows that the count comes from the fresh listing.
    EXPECT_NE(message.find("strict 0 books, 0 matched"), std::string::npos) << message;
    EXPECT_EQ(read_file(index_file()), kept);  // an empty listing is never kept
  }
}

TEST_P(KoboOpenLabBoth, DuneNeverOpensDuneMessiah) {
  shelvix::testing::TempDir library;
  const auto fixture = library_with_epubs(library.path(), 3);
  const auto& book = fixture.books[0];
  const auto epub_size = read_file(library.path() / book.path / (book.file_name + ".epub")).size();
  const std::string author = book.authors.front();
  // The file holds every word of the title and of the author, and one word more. A match that
  // merely asked for the wanted words to be present would open it.
  place(lab.tree, "/mnt/onboard/Elsewhere/" + shelvix::sanitize_kobo_name(book.title + " Messiah - " + author + ".epub"));
  const Json out = open(lab.ip_for(daemon()), book.title, author,
                        {{"source", "local"}, {"local_dir", library.path().string()}, {"book_id", book.id}});
  EXPECT_EQ(out["status"], "missing") << out;
  EXPECT_EQ(out["size_bytes"], epub_size);
  EXPECT_TRUE(launches(lab.tree).empty());
}

// Words of the series, of its index and of the other authors are the library's: without it the
// file is another book's, with it the book's own.
TEST_P(KoboOpenLabBoth, AFileNamedByTheSeriesAndEveryAuthorOpensWithTheLibrary) {
  shelvix::testing::TempDir library;
  // The search below needs a book with a series, a whole series index and several authors at once,
  // so this library is larger than those of the other tests.
  const auto fixture = library_with_epubs(library.path(), 60);
  const auto named = std::find_if(fixture.books.begin(), fixture.books.end(), [](const auto& b) {
    // The cast drops the fraction, so an index of 2.0 passes and 2.5 does not. The file name below
    // prints the index as an integer and would otherwise carry a wrong number.
    return b.series && b.series_index && *b.series_index == static_cast<int>(*b.series_index) && b.authors.size() > 1;
  });
  // Has to stop the test, not just mark it failed, because the iterator is dereferenced next.
  ASSERT_NE(named, fixture.books.end());
  std::string name =
      *named->series + " " + std::to_string(static_cast<int>(*named->series_index)) + " - " + named->title + " -";
  for (const std::string& a : named->authors) name += " " + a;
  const std::string path = "/mnt/onboard/Series/" + shelvix::sanitize_kobo_name(name + ".epub");
  place(lab.tree, path);
  const std::string author = named->authors.front();
  // The same open without the library goes first. It must launch nothing, since expect_opened
  // below wants exactly one launch record on the device.
  EXPECT_EQ(open(lab.ip_for(daemon()), named->title, author)["status"], "missing");
  const Json out = open(lab.ip_for(daemon()), named->title, author,
                        {{"source", "local"}, {"local_dir", library.path().string()}, {"book_id", named->id}});
  expect_opened(out, path, lab.tree);
}

TEST_F(KoboOpenLab, ASleepingOrRefusingDeviceFailsAtTheWakeCheck) {
  const Json silent = open(lab.base.silent_ip, "Emma", "Jane Austen");
  EXPECT_EQ(silent["status"], "failed") << silent;
  EXPECT_EQ(silent["code"], -1);
  const std::string message = silent["message"];
  // Just the first line is checked here, as a prefix, which leaves the link's own reason after the
  // newline open. The refused address below is compared in full.
  EXPECT_EQ(message.rfind("Kobo is sleeping or unreachable at " + lab.base.silent_ip + " — press power button to wake.\n", 0),
            0u)
      << message;
  const Json refused = open(lab.base.refused_ip, "Emma", "Jane Austen");
  EXPECT_EQ(refused, (Json{{"status", "failed"},
                           {"code", -1},
                           {"message", "Kobo is sleeping or unreachable at " + lab.base.refused_ip +
                                           " — press power button to wake.\nssh connect failed: Connection refused"}}));
  // Changes this test's own copy of the lab, from which open takes the password; the next test
  // gets a fresh fixture.
  lab.base.password = "Wr0ng-pw";
  const Json login = open(lab.ip, "Emma", "Jane Austen");
  EXPECT_EQ(login, (Json{{"status", "failed"},
                         {"code", 255},
                         {"message", "SSH auth failed for " + lab.ip + " (password rejected) — check Settings → Kobo."}}));
  // None of the three failures got as far as a listing, so no list may have been kept.
  EXPECT_FALSE(fs::exists(index_file()));
}

// A Kobo that falls asleep right after the login (the link goes silent before the client's
// fourth burst, its shell request): the failure says so, not the runner's "(timed out)".
TEST_F(KoboOpenLab, AKoboFallingAsleepAtTheWakeCheckIsSaidSo) {
  shelvix::testing::SilencingRelay asleep("127.0.0.58", lab.ip, 4);
  // The open goes to the relay's address, not to the lab's, and the message must name the address
  // that the user configured.
  EXPECT_EQ(open("127.0.0.58", "Emma", "Jane Austen"),
            (Json{{"status", "failed"},
                  {"code", 124},
                  {"message",
                   "Kobo is sleeping or unreachable at 127.0.0.58 — press power button to wake, then try again."}}));
}

TEST_F(KoboOpenLab, TheFallbackLauncherIsUsedWhenTheFirstIsMissing) {
  const std::string path = predicted("Emma", "Jane Austen");
  // The book lies at its predicted path, so the outcome depends on the launcher alone and not on a
  // listing.
  place(lab.fallback_tree, path);
  const Json out = open(lab.fallback_ip, "Emma", "Jane Austen");
  EXPECT_EQ(out["status"], "opened") << out;
  EXPECT_EQ(launches(lab.fallback_tree), std::multiset<std::string>{path});
}

TEST_F(KoboOpenLab, WithoutARunnableLauncherTheOpenFails) {
  const std::string path = predicted("Emma", "Jane Austen");
  // The book is in place on purpose: the failure can then come from the launcher alone, and the
  // reply must say so instead of calling the book missing.
  place(lab.bare_tree, path);
  const Json out = open(lab.bare_ip, "Emma", "Jane Austen");
  EXPECT_EQ(out, (Json{{"status", "failed"},
                       {"code", 127},
                       {"message", "Failed to open on Kobo: KOReader is not installed on the Kobo: neither "
                                   "/mnt/onboard/.adds/koreader/koreader.sh nor /mnt/onboard/koreader/koreader.sh can "
                                   "be run."}}));
}

TEST_F(KoboOpenLab, HostileTitlesReachTheDeviceAsText) {
  // Each way a shell could run part of the title has its own number, so a leftover file tells
  // which one got through. The quotes would end a quoted word, the newline would start a new
  // command, and the letters outside ASCII must survive unchanged.
  const std::string title = "It's $(touch pwned-1) `touch pwned-2`; touch pwned-3 \"q\"\nÜber ✓";
  // The apostrophe would close a single-quoted word and leave "; touch pwned-4" as a command of
  // its own. The author is part of the path twice, in the folder and in the file name.
  const std::string author = "Ann O'Hara; touch pwned-4";
  const std::string path = predicted(title, author);
  place(lab.tree, path);
  const Json out = open(lab.ip, title, author);
  expect_opened(out, path, lab.tree);
  expect_nothing_ran(lab.tree);
}

TEST_F(KoboOpenLab, HostileDeviceFileNamesAreLaunchedExactly) {
  // Here the dangerous text comes back from the device's listing, not just from the request, and
  // the folder has quotes too. The author is empty, so the match rests on the title, which is the
  // file name without its extension.
  const std::string name = "Ender's Game $(touch pwned-5) `touch pwned-6`; \"x\" \\ ü";
  const std::string path = "/mnt/onboard/Odd 'dir'/" + name + ".epub";
  place(lab.tree, path);
  const Json out = open(lab.ip, name, "");
  expect_opened(out, path, lab.tree);
  expect_nothing_ran(lab.tree);
  // A planted list cannot send anything else to the launcher.
  clear_device(lab.tree);
  place(lab.tree, "/mnt/onboard/Emma - Jane Austen.epub");
  // Both lines name a book that matches but lies in /tmp, one directly and one by climbing out of
  // /mnt/onboard with "..". The open must pass over them and find the real file placed above.
  write_file(index_file(), "/tmp/Emma - Jane Austen.epub\n/mnt/onboard/../tmp/Emma - Jane Austen.epub\n");
  const Json planted = open(lab.ip, "Emma", "Jane Austen");
  EXPECT_EQ(planted["path"], "/mnt/onboard/Emma - Jane Austen.epub") << planted;
}

TEST_F(KoboOpenLab, AGeneratedLibrarysBookOpensAtItsPredictedPath) {
  shelvix::testing::TempDir library;
  const auto fixture = library_with_epubs(library.path(), 12);
  std::multiset<std::string> expected;
  // The device is not cleared between the books, so the launch records pile up and are compared
  // together at the end. A book launched twice or not at all changes the multiset.
  for (const auto& book : fixture.books) {
    const std::string path = predicted(book.title, book.authors.front());
    // The library's own EPUB is copied, so the file on the device and the library's record belong
    // to the same book, as after a real transfer.
    place(lab.tree, path, read_file(library.path() / book.path / (book.file_name + ".epub")));
    const Json out = open(lab.ip, book.title, book.authors.front(),
                          {{"source", "local"}, {"local_dir", library.path().string()}, {"book_id", book.id}});
    EXPECT_EQ(out["status"], "opened") << book.title << ": " << out;
    EXPECT_EQ(out["path"], path);
    expected.insert(path);
  }
  EXPECT_EQ(launches(lab.tree), expected);
}

}  // namespace
