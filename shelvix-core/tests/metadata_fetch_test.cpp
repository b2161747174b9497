#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <thread>

#include "base/db_header.h"
#include "base/runtime.h"
#include "db/memdb.h"
#include "db/metadata_fetch.h"
#include "bounded.h"
#include "calibre_fixture.h"
#include "sandbox.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace shelvix {
namespace {

using testing::write_file;

// Nothing listens there, in the lab or outside: every fetch fails at once.
SmbSource dead_share(const std::string& share, const std::string& dir = "Calibre") {
  return build_smb_source("127.0.0.4", share, dir, "reader", "s3cret", "");
}

LoadedMetadata load(const LibraryLocation& location, bool fresh) {
  return block_on(load_library_metadata(location, fresh, std::make_shared<Guarded<FetchStats>>(), 15s));
}

class MetadataFetch : public ::testing::Test {
 protected:
  // A copy worth keeping is a Calibre library: the bytes of a small one of its own.
  std::string library_bytes(std::uint64_t seed) {
    const auto fx = testing::write_calibre_library(box.work / ("library-" + std::to_string(seed)),
                                                   {.books = 3, .seed = seed, .folders = false});
    return testing::read_file(fx.db);
  }

  testing::Sandbox box;
  const fs::path smb_copy = metadata_cache_path(LibraryKind::Smb);
};

TEST_F(MetadataFetch, LocalReadNamesThePlaceAndTheReason) {
  const fs::path lib = box.work / "lib";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* detail;  // null: the bytes
  } cases[] = {
      {"missing", [] {}, "No such file or directory"},
      {"directory", [&] { fs::create_directories(lib / "metadata.db"); }, "Is a directory"},
      {"bytes", [&] { write_file(lib / "metadata.db", "SQLite format 3"); }, nullptr},
  };
  for (const auto& c : cases) {
    fs::remove_all(lib);
    c.make();
    auto r = read_local_metadata_db(lib.string());
    if (!c.detail) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, "SQLite format 3");
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, CoreError::Kind::NotFound) << c.name;
    EXPECT_EQ(r.error().at, "file://" + (lib / "metadata.db").string()) << c.name;
    EXPECT_EQ(r.error().detail, c.detail) << c.name;
  }
  // An empty file says so, where it is.
  fs::remove_all(lib);
  write_file(lib / "metadata.db", "");
  auto empty = read_local_metadata_db(lib.string());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(core_error_display(empty.error()), "The Calibre database at file://" + (lib / "metadata.db").string() +
                                                   " is an empty file.\nCheck the Local Calibre Path in Settings "
                                                   "\u2192 Library Source.");

  // A trailing separator gives one "/", not two.
  fs::remove_all(lib);
  fs::create_directories(lib);
  auto r = read_local_metadata_db(lib.string() + "/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().at, "file://" + (lib / "metadata.db").string());

  // A file past the size limit is refused with its own size, before any of it is read.
  const std::uintmax_t huge = 600u << 20;
  { std::ofstream(lib / "metadata.db").flush(); }
  fs::resize_file(lib / "metadata.db", huge);  // sparse: nothing is written
  auto big = read_local_metadata_db(lib.string());
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(core_error_display(big.error()), "Calibre database unreadable: unusable size " + std::to_string(huge));
}

// A FIFO opened the blocking way held a thread until a writer came, for ever.
TEST_F(MetadataFetch, ALocalMetadataDbThatIsNoRegularFileIsRefusedAtOnce) {
  const fs::path lib = box.work / "lib";
  fs::create_directories(lib);
  ASSERT_EQ(::mkfifo((lib / "metadata.db").c_str(), 0600), 0);
  auto r = testing::finishes_within(5000ms, [&] { return block_on(fetch_metadata_db(LocalLibrary{lib.string()})); });
  ASSERT_TRUE(r) << "the read hung";
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(core_error_display(r->error()), "Calibre database unreadable: not a regular file");
  fs::remove(lib / "metadata.db");
  fs::create_symlink("/dev/zero", lib / "metadata.db");
  auto device = read_local_metadata_db(lib.string());
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(core_error_display(device.error()), "Calibre database unreadable: not a regular file");
}

TEST_F(MetadataFetch, LocalLoadNeitherReadsNorWritesACopy) {
  write_file(box.work / "lib/metadata.db", "local bytes");
  write_file(metadata_cache_path(LibraryKind::Local), "planted local copy");
  write_copy_for(dead_share("books"), "smb copy");
  const auto before = testing::read_file(smb_copy);
  for (bool fresh : {false, true}) {
    auto loaded = load(LocalLibrary{(box.work / "lib").string()}, fresh);
    ASSERT_TRUE(loaded.result.ok());
    EXPECT_EQ(*loaded.result, "local bytes");
    EXPECT_FALSE(loaded.copy.copy_hit || loaded.copy.copy_stale);
    EXPECT_EQ(loaded.copy.copy_ms + loaded.copy.copy_age_secs, 0u);
    EXPECT_EQ(loaded.fetch.bytes, 11u);
    EXPECT_EQ(loaded.fetch.pooled, PoolUse::NotApplicable);
  }
  EXPECT_EQ(testing::read_file(smb_copy), before);
}

TEST_F(MetadataFetch, ANormalSmbRequestIsAnsweredByItsOwnSharesCopyWithoutTheNetwork) {
  const SmbSource books = dead_share("books");
  const std::string copy_of_books = library_bytes(1);
  write_copy_for(books, copy_of_books);
  // Seen a year old: the age does not matter.
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
  const timespec times[2] = {{std::chrono::system_clock::to_time_t(old), 0}, {std::chrono::system_clock::to_time_t(old), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, smb_copy.c_str(), times, 0), 0);

  auto loaded = load(books, false);
  ASSERT_TRUE(loaded.result.ok());
  EXPECT_TRUE(*loaded.result == copy_of_books);
  EXPECT_TRUE(loaded.copy.copy_hit);
  EXPECT_FALSE(loaded.copy.copy_stale);
  EXPECT_GE(loaded.copy.copy_age_secs, 365u * 24 * 3600);
  EXPECT_LT(loaded.copy.copy_age_secs, 366u * 24 * 3600);
  EXPECT_EQ(loaded.fetch.connect_ms + loaded.fetch.read_ms + loaded.fetch.bytes, 0u);
  EXPECT_EQ(loaded.fetch.pooled, PoolUse::NotApplicable);
}

TEST_F(MetadataFetch, TheCopyServesOnlyTheHostShareAndPathItCameFrom) {
  const std::string books_of_a = library_bytes(1);
  write_copy_for(dead_share("share-a"), books_of_a);
  struct Case {
    const char* name;
    SmbSource source;
    bool served;
  } cases[] = {
      {"same", dead_share("share-a"), true},
      {"same_other_login", build_smb_source("127.0.0.4", "share-a", "/Calibre/", "someone", "else", "WORK"), true},
      {"other_share", dead_share("share-b"), false},
      {"other_path", dead_share("share-a", "Other"), false},
      {"other_host", build_smb_source("127.0.0.5", "share-a", "Calibre", "reader", "s3cret", ""), false},
  };
  for (const auto& c : cases) {
    auto loaded = load(c.source, false);
    if (c.served) {
      ASSERT_TRUE(loaded.result.ok()) << c.name;
      EXPECT_TRUE(*loaded.result == books_of_a) << c.name;
      EXPECT_TRUE(loaded.copy.copy_hit) << c.name;
    } else {
      // B unreachable must never show A's books under B's paths.
      ASSERT_FALSE(loaded.result.ok()) << c.name;
      EXPECT_EQ(loaded.result.error().kind, CoreError::Kind::Unreachable) << c.name;
      EXPECT_EQ(loaded.result.error().at, "smb://" + c.source.host + "/" + c.source.share + "/" + c.source.metadata_path)
          << c.name;
      EXPECT_FALSE(loaded.copy.copy_hit || loaded.copy.copy_stale) << c.name;
    }
  }
  // The record holds no login.
  const auto record = testing::read_file(core_data_dir() / "smb-metadata-source.json");
  EXPECT_EQ(record.find("s3cret"), std::string::npos);
  EXPECT_EQ(record.find("reader"), std::string::npos);
}

// The copy of `bytes` for `source`, its record's "checked" as an earlier version wrote it.
// A copy whose record says how it was read as `checked` says: nothing for no word at all.
void write_copy_recorded(const SmbSource& source, const std::string& bytes, std::optional<Json> checked) {
  write_copy_for(source, bytes);
  const fs::path record = core_data_dir() / "smb-metadata-source.json";
  Json written = Json::parse(testing::read_file(record));
  if (checked) {
    written["checked"] = *checked;
  } else {
    written.erase("checked");
  }
  write_file(record, written.dump());
}

// The same database marked as in WAL mode.
std::string wal_mode(std::string bytes) {
  bytes[18] = bytes[19] = 2;
  return bytes;
}

TEST_F(MetadataFetch, ACopyWithoutAMatchingRecordIsNoCopy) {
  const SmbSource books = dead_share("books");
  const std::string copy_of_books = library_bytes(1), copy_of_another = library_bytes(2);
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"no_record", [&] { write_file(smb_copy, copy_of_books); }},
      {"replaced_behind_the_record",
       [&] {
         write_copy_for(books, copy_of_books);
         write_file_atomically(smb_copy, copy_of_another);
       }},
      {"empty_copy",
       [&] {
         write_copy_for(books, copy_of_books);
         write_file(smb_copy, "");
       }},
      {"damaged_in_place",
       [&] {
         write_copy_for(books, copy_of_books);
         std::fstream(smb_copy, std::ios::in | std::ios::out | std::ios::binary).write("not a database!!", 16);
       }},
      {"garbage_record",
       [&] {
         write_copy_for(books, copy_of_books);
         write_file(core_data_dir() / "smb-metadata-source.json", "{\"host\":");
       }},
      // Kept by earlier versions, whose reads a writer through another SMB client could pass
      // unseen: each may mix two states.
      {"read_unchecked", [&] { write_copy_recorded(books, copy_of_books, std::nullopt); }},
      {"read_by_size_and_time", [&] { write_copy_recorded(books, copy_of_books, true); }},
      {"read_with_journal_and_log", [&] { write_copy_recorded(books, copy_of_books, 2); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(core_data_dir());
    c.make();
    EXPECT_FALSE(read_copy_for(books)) << c.name;
    EXPECT_FALSE(load(books, false).result.ok()) << c.name;
  }
  // A copy read as one state by this version answers, WAL mode or not.
  for (const std::string& bytes : {copy_of_books, wal_mode(copy_of_books)}) {
    fs::remove_all(core_data_dir());
    write_copy_for(books, bytes);
    auto kept = load(books, false);
    ASSERT_TRUE(kept.result.ok()) << core_error_display(kept.result.error());
    EXPECT_TRUE(*kept.result == bytes);
  }
}

TEST_F(MetadataFetch, AFreshSmbRequestReportsItsErrorEvenWithACopy) {
  const SmbSource books = dead_share("books");
  const std::string copy_of_books = library_bytes(1);
  write_copy_for(books, copy_of_books);
  auto loaded = load(books, true);
  ASSERT_FALSE(loaded.result.ok());
  EXPECT_EQ(loaded.result.error().kind, CoreError::Kind::Unreachable);
  EXPECT_FALSE(loaded.copy.copy_hit || loaded.copy.copy_stale);
  EXPECT_TRUE(testing::read_file(smb_copy) == copy_of_books);
}

TEST_F(MetadataFetch, AFailedFetchTakesACopyThatAnotherLoadWroteMeanwhile) {
  const SmbSource books = dead_share("books");
  const std::string written_meanwhile = library_bytes(1);
  // The refused connect is tried again after a pause; the copy lands within that pause.
  std::thread other_load([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    write_copy_for(books, written_meanwhile);
  });
  auto loaded = load(books, false);
  other_load.join();
  ASSERT_TRUE(loaded.result.ok()) << core_error_display(loaded.result.error());
  EXPECT_TRUE(*loaded.result == written_meanwhile);
  EXPECT_TRUE(loaded.copy.copy_stale);
  EXPECT_FALSE(loaded.copy.copy_hit);
  EXPECT_LE(loaded.copy.copy_age_secs, 1u);
}

TEST_F(MetadataFetch, FetchMetadataDbNeverUsesTheCopy) {
  const SmbSource books = dead_share("books");
  write_copy_for(books, library_bytes(1));
  auto r = block_on(fetch_metadata_db(books));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().at, "smb://127.0.0.4/books/Calibre/metadata.db");
}

}  // namespace
}  // namespace shelvix

namespace shelvix {
namespace {

std::string loaded_rows(const Result<std::string, CoreError>& bytes) {
  if (!bytes) return "failed: " + core_error_display(bytes.error());
  auto db = open_metadata_bytes(*bytes);
  return db ? testing::library_rows(db->get()) : "unopened: " + core_error_display(db.error());
}

// A reader of a library holds SQLite's own shared lock while it reads the file, as every SQLite
// reader does: a commit of Calibre's waits for it (its busy handler is called) and lands once the
// read is over, and the read counts as it is.
TEST_F(MetadataFetch, ALocalReadHoldsSqlitesSharedLockSoACommitWaitsForIt) {
  const fs::path db = testing::write_calibre_library(box.work / "lib", {.books = 2000, .folders = false}).db;
  const std::string before = testing::library_rows_as_sqlite_reads(db);
  std::unique_ptr<testing::LandingCommit> commit;
  std::vector<std::pair<DbReadPoint, bool>> seen;
  bool landed_inside = true;
  set_db_read_point_hook_for_tests([&](DbReadPoint point, bool locked) {
    seen.emplace_back(point, locked);
    if (point != DbReadPoint::FirstChunk) return;
    commit = std::make_unique<testing::LandingCommit>(db, "UPDATE books SET title = upper(title)");
    commit->wait_started();
    landed_inside = commit->done();
  });
  auto fetched = block_on(fetch_metadata_db(LocalLibrary{(box.work / "lib").string()}));
  set_db_read_point_hook_for_tests({});
  ASSERT_TRUE(commit);
  EXPECT_FALSE(landed_inside) << "a commit was written while the library was read";
  commit->finish();
  EXPECT_EQ(loaded_rows(fetched), before);
  EXPECT_NE(testing::library_rows_as_sqlite_reads(db), before) << "the commit never landed";
  // One read, under the lock from its first look to its last.
  const std::vector<std::pair<DbReadPoint, bool>> one_read = {
      {DbReadPoint::Start, false},     {DbReadPoint::Looked, true},   {DbReadPoint::Beside, true},
      {DbReadPoint::FirstChunk, true}, {DbReadPoint::FileRead, true}, {DbReadPoint::LookedAfter, true}};
  EXPECT_EQ(seen, one_read);
}

void put_big_endian(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xff));
}

// A journal that a writer of several databases at once left names their super-journal; SQLite
// takes the transaction as committed once that file is gone, and rolls the journal back while it
// is there. A local read does as SQLite does, and only looks at the file it names.
TEST_F(MetadataFetch, ALocalJournalWhoseSuperJournalIsGoneIsNotRolledBack) {
  for (const bool super_there : {false, true}) {
    SCOPED_TRACE(super_there ? "super-journal there" : "super-journal gone");
    const fs::path lib = box.work / "lib";
    fs::remove_all(lib);
    const fs::path db = testing::write_calibre_library(lib, {.books = 300, .folders = false}).db;
    const std::string before = testing::library_rows_as_sqlite_reads(db);
    testing::CalibreWriterProcess(db).kill();
    // The record: a page number, the name, its length, its checksum, the magic.
    const fs::path super = box.work / "metadata.db-mj0123ABCD";
    fs::remove(super);
    if (super_there) write_file(super, "a journal of another database's\n");
    std::string record;
    put_big_endian(record, (0x40000000u / 4096) + 1);
    std::uint32_t sum = 0;
    for (const char c : super.string()) sum += static_cast<std::uint32_t>(static_cast<int>(static_cast<signed char>(c)));
    record += super.string();
    put_big_endian(record, static_cast<std::uint32_t>(super.string().size()));
    put_big_endian(record, sum);
    record += std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
    std::ofstream(db.string() + "-journal", std::ios::app | std::ios::binary) << record;

    auto fetched = block_on(fetch_metadata_db(LocalLibrary{lib.string()}));
    if (super_there) {
      EXPECT_EQ(loaded_rows(fetched), before);
      EXPECT_EQ(testing::read_file(super), "a journal of another database's\n");
    } else {
      // What SQLite itself reads of the files: the transaction, committed.
      const std::string as_sqlite = testing::library_rows_as_sqlite_reads(db);
      EXPECT_NE(as_sqlite, before);
      EXPECT_EQ(loaded_rows(fetched), as_sqlite);
    }
  }
}

}  // namespace
}  // namespace shelvix
