// ffi_kobo_sync through the C interface: the request's errors in their order, and, on the
// spare fake Kobo, a copy whose progress another thread reads through ffi_sync_progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/json.h"
#include "calibre_fixture.h"
#include "kobo_spare_lab.h"
#include "link_relays.h"
#include "reply_text.h"
#include "shelvix_ffi.h"
#include "temp_dir.h"

using shelvix::Json;

namespace {

// The printed request is a temporary, which lives until the call has returned, so the pointer from
// c_str() holds for the whole of it.
std::string sync(const Json& request) { return take(ffi_kobo_sync(shelvix::print_json(request).c_str())); }

TEST(KoboSyncEntry, RequestErrorsInTheirOrder) {
  // The library is read first.
  EXPECT_EQ(sync({{"source", "local"}}), R"({"error":"not configured: no local library folder"})");
  // An empty local_dir counts as no folder at all, and the complaint about it comes first even
  // when ip and book_id are both given.
  EXPECT_EQ(sync({{"source", "local"}, {"local_dir", ""}, {"ip", "1.2.3.4"}, {"book_id", 1}}),
            R"({"error":"not configured: no local library folder"})");
  // Only a JSON integer is a book id. 12.0 has a whole value but is stored as a floating-point
  // number, so it is refused like 12.5, the text "3" and null.
  for (const Json& id : {Json(12.5), Json("3"), Json(nullptr), Json(12.0)}) {
    EXPECT_EQ(sync({{"source", "local"}, {"local_dir", "/lib"}, {"ip", "1.2.3.4"}, {"book_id", id}}),
              R"({"error":"missing book_id"})");
  }
  EXPECT_EQ(sync({{"source", "local"}, {"local_dir", "/lib"}, {"ip", "1.2.3.4"}}), R"({"error":"missing book_id"})");
}

TEST(KoboSyncEntry, UnreadableBookIsAnOkReplyWithoutTouchingTheDevice) {
  shelvix::testing::TempHome home;
  // The id -5 is an integer and passes the check that refuses 12.5. The failure then arrives
  // inside an "ok" reply, with code 1 and status "failed", so a caller has to read the status as
  // well.
  EXPECT_EQ(sync({{"source", "local"}, {"local_dir", (home.path() / "none").string()}, {"ip", "kobo"}, {"book_id", -5}}),
            R"({"ok":{"code":1,"message":"No EPUB format in Calibre for this book — sync needs an EPUB.","status":"failed"}})");
  // rfind with position 0 is a test for a prefix. The other progress fields are left open here.
  EXPECT_EQ(take(ffi_sync_progress()).rfind(R"({"ok":{"done":0,)", 0), 0u);
}

TEST(KoboSyncEntryLab, ProgressReadFromAnotherThreadRisesToTheTotal) {
  LAB_OR_SKIP(lab, ::shelvix::testing::kobo_spare_lab());
  lab.reset_launcher();
  shelvix::testing::TempHome home;
  shelvix::testing::ScopedEnv no_agent{"SSH_AUTH_SOCK", std::nullopt};
  shelvix::testing::TempDir library;
  shelvix::testing::CalibreFixtureSpec spec;
  spec.books = 3;
  // 5 MiB and 123 bytes, 5,243,003 in all: the odd end keeps the size off any round block
  // boundary. At the relay's 5 MiB a second the copy lasts about one second, time enough for many
  // polls 2 ms apart.
  const std::size_t size = (5u << 20) + 123;
  spec.epub = [&](const auto&) { return std::optional<std::string>(std::string(size, 'k')); };
  const auto fixture = shelvix::testing::write_calibre_library(library.path(), spec);
  lab.remove_books();

  // A link as slow as a Kobo's Wi-Fi, so that the device confirms chunks while they arrive.
  shelvix::testing::LinkRelay wifi("127.0.0.87", lab.ip, {.bytes_per_second = 5u << 20});
  std::atomic<bool> running{true};
  // No lock guards this: the watcher alone appends to it, and the test reads it only after join().
  std::vector<Json> seen;
  std::thread watcher([&] {
    while (running) {
      seen.push_back(shelvix::parse_json(take(ffi_sync_progress())).value().at("ok"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const Json reply = shelvix::parse_json(sync({{"source", "local"},
                                               {"local_dir", fixture.root.string()},
                                               {"ip", "127.0.0.87"},
                                               {"password", lab.password},
                                               {"book_id", 2}}))
                         .value();
  // The flag must fall before join(), or the watcher would loop for ever. Both stand before the
  // first ASSERT, since a fatal assertion returns at once and destroying a thread that is still
  // joinable ends the program.
  running = false;
  watcher.join();
  ASSERT_EQ(reply["ok"]["status"], "opened") << reply.dump();
  const Json last = shelvix::parse_json(take(ffi_sync_progress())).value().at("ok");
  EXPECT_EQ(last["done"], size);
  EXPECT_EQ(last["total"], size);
  // The two times are added because either one alone may round down to 0 ms.
  EXPECT_GT(last["t_conn_ms"].get<std::uint64_t>() + last["t_auth_ms"].get<std::uint64_t>(), 0u);
  std::uint64_t done = 0;
  std::set<std::uint64_t> values;
  for (const Json& s : seen) {
    // Equal neighbours are fine, as several polls can fall within one chunk; a step back is not.
    EXPECT_GE(s["done"].get<std::uint64_t>(), done);
    done = s["done"];
    values.insert(done);
  }
  // With 0 as the lowest value and the full size as the highest, four distinct values mean that at
  // least two polls fell in the middle of the copy.
  EXPECT_GE(values.size(), 4u) << "the copy's chunks were not seen";
}

}  // namespace
