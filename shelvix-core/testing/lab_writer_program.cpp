// shelvix-lab-writer: a writer of a Calibre library driven one step at a time, as Calibre writes
// one: Calibre's functions and collation, its page cache of about 5 MB, and a busy handler that
// waits for a lock as long as Calibre's busy timeout.
//   shelvix-lab-writer [--journal delete|persist|truncate|wal] [--busy-timeout MS] DB
//   shelvix-lab-writer --smb [--journal delete|persist|truncate] [--busy-timeout MS]
// With --smb it writes the library on a share as an SMB client keeping metadata.db open, as
// Calibre on another computer writes a library on a NAS (lab_writer_smb_vfs.h). metadata.db's URL,
// the user and the password come in SHELVIX_LAB_WRITER_URL, SHELVIX_LAB_WRITER_USER and
// SHELVIX_LAB_WRITER_PASS, never on the command line. One thread: libsmbclient is not thread-safe.
//
// It says "ready" once the library is open (or "error TEXT", and ends), then reads a step a line:
//   commit          a transaction that makes every title upper case, the next lower case, and so
//                   on: the file keeps its size
//   spill           begins a transaction that makes every title "Never Committed ID" with a page
//                   cache of ten pages: its pages spill into metadata.db while its journal holds
//                   the originals, so the file holds pages never committed
//   spill-in-place  begins a transaction that changes every title's case as "commit" does, with a
//                   page cache of ten pages: its pages spill into metadata.db, which keeps its
//                   size and its first page (the change counter), so that only its journal tells
//   commit-spilled  commits the transaction of either spill
//   rollback        rolls it back
//   commit-paused   a commit as "commit" that stops at its first write to metadata.db at or past
//                   the middle of the books table's pages: it answers "paused" there, with the
//                   first page (the change counter) and the pages before written, the journal
//                   standing and the rest not written, and goes on at a line "resume"
//   vacuum          VACUUM, as Calibre's library maintenance
//   wal-commit      a connection of its own opens the library, commits as "commit" does,
//                   checkpoints and closes: the last connection of a WAL library deletes its log
//   loop MS         commits every MS ms, the Nth making the first book's title "Busy N", until a
//                   line "stop"
//   quit            rolls back what is open and ends
// A step answers "done" or "error TEXT"; one that SQLite makes wait for a lock first answers
// "waiting", as soon as its busy handler is first called, and waits up to the busy timeout.
// "stop" answers "done N commits, F failed, W waited", and ": " with the first failure's words.
// The end of the input is a "quit" without an answer. With --journal wal the writer's own
// connection opens the library at its first step: until then it holds neither the log nor a lock,
// so the close of a wal-commit's connection deletes the log.
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "calibre_fixture.h"
#include "lab_writer_pause_vfs.h"
#include "lab_writer_smb_vfs.h"

namespace {

using Clock = std::chrono::steady_clock;
using shelvix::testing::kUncommittedTitle;

// Calibre's cache, about 5 MB: the lab's libraries fit, so a commit writes the file only when
// it commits. The spill step's transaction outgrows a cache of ten pages.
constexpr const char* kCalibreCache = "PRAGMA cache_size=-5000";
constexpr const char* kTinyCache = "PRAGMA cache_size=10";
constexpr const char* kNoWal = "WAL mode cannot work over SMB: a WAL library needs shared memory beside its file";

void say(const std::string& line) {
  const std::string out = line + "\n";
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t n = ::write(1, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(1);  // whoever drove it has gone
    done += static_cast<std::size_t>(n);
  }
}

// Lines of the standard input, read past stdio so that poll() sees what waits.
class Input {
 public:
  enum class Got { Line, Quiet, End };
  Got next(std::string& line, int timeout_ms) {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return Got::Line;
      }
      if (ended_) return Got::End;
      pollfd p{0, POLLIN, 0};
      const int ready = ::poll(&p, 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return Got::Quiet;
      char chunk[256];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  std::string buffer_;
  bool ended_ = false;
};

// Waits for a lock as sqlite3_busy_timeout does, and tells the first wait of a step.
struct Busy {
  std::chrono::milliseconds timeout{10000};
  bool tell = false;    // say "waiting" at the step's first wait
  bool waited = false;  // since the step began
  Clock::time_point since;
};

int wait_for_lock(void* arg, int count) {
  auto& busy = *static_cast<Busy*>(arg);
  if (count == 0) {
    busy.since = Clock::now();
    if (busy.tell && !busy.waited) say("waiting");
    busy.waited = true;
  }
  if (Clock::now() - busy.since >= busy.timeout) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

struct Setup {
  std::string name;  // the database's path, or its URL
  bool smb = false;  // the SMB VFS beneath the pausing one, else this machine's
  std::string journal = "delete";
  Busy busy;
};

std::optional<std::string> exec(sqlite3* db, const std::string& sql) {
  shelvix::testing::take_smb_vfs_error();
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return std::nullopt;
  std::string text = err ? err : sqlite3_errmsg(db);
  sqlite3_free(err);
  if (std::string smb = shelvix::testing::take_smb_vfs_error(); !smb.empty()) text += " (" + smb + ")";
  return text;
}

void rollback_if_open(sqlite3* db) {
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Header bytes 18 and 19 are 2 in a WAL library, which needs shared memory beside its file.
bool is_wal(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods) {
    return false;
  }
  unsigned char header[100] = {};
  if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) return false;
  return header[18] == 2 || header[19] == 2;
}

sqlite3* open_library(Setup& setup, std::string& error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(setup.name.c_str(), &db, SQLITE_OPEN_READWRITE, shelvix::testing::kPausingVfsName) != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : "out of memory";
    if (std::string smb = shelvix::testing::take_smb_vfs_error(); !smb.empty()) error += " (" + smb + ")";
    sqlite3_close(db);
    return nullptr;
  }
  // Looked at before SQLite reads the file, which over SMB it cannot in WAL mode.
  if (setup.smb && is_wal(db)) {
    error = kNoWal;
    sqlite3_close(db);
    return nullptr;
  }
  shelvix::testing::register_calibre_functions(db);
  sqlite3_busy_handler(db, wait_for_lock, &setup.busy);
  if (auto e = exec(db, kCalibreCache)) {
    error = *e;
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

class Writer {
 public:
  Writer(Setup& setup, sqlite3* db) : setup_(setup), db_(db) {}
  ~Writer() {
    if (!db_) return;
    rollback_if_open(db_);
    sqlite3_close(db_);
  }

  std::string step(const std::string& line, Input& input) {
    setup_.busy.tell = true;
    setup_.busy.waited = false;
    if (line == "wal-commit") return answer(commit_on_own_connection());
    if (!db_) {
      std::string error;
      db_ = open_library(setup_, error);
      if (!db_) return "error " + error;
    }
    if (line == "commit") return answer(commit_case(db_));
    if (line == "spill") return answer(spill(false));
    if (line == "spill-in-place") return answer(spill(true));
    if (line == "commit-spilled") return answer(end_transaction("COMMIT"));
    if (line == "rollback") return answer(end_transaction("ROLLBACK"));
    if (line == "commit-paused") return answer(commit_paused(input));
    if (line == "resume") return "error no commit is paused";
    if (line == "vacuum") return answer(exec(db_, "VACUUM"));
    if (line.starts_with("loop ")) return loop(std::atoi(line.c_str() + 5), input);
    return "error no step " + line;
  }

 private:
  static std::string answer(const std::optional<std::string>& error) { return error ? "error " + *error : "done"; }

  // upper() and lower() change ASCII letters only: every record keeps its length.
  std::string case_change() const {
    return upper_next_ ? "UPDATE books SET title = upper(title);" : "UPDATE books SET title = lower(title);";
  }

  std::optional<std::string> commit_case(sqlite3* db) {
    auto error = exec(db, "BEGIN; " + case_change() + " COMMIT;");
    rollback_if_open(db);
    if (!error) upper_next_ = !upper_next_;
    return error;
  }

  std::optional<std::string> spill(bool in_place) {
    if (!sqlite3_get_autocommit(db_)) return "a transaction is open already";
    int spilled = 0, highest = 0;
    sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_SPILL, &spilled, &highest, 1);
    const std::string change =
        in_place ? case_change() : std::string("UPDATE books SET title = '") + kUncommittedTitle + "' || id;";
    auto error = exec(db_, std::string(kTinyCache) + "; BEGIN; " + change);
    exec(db_, kCalibreCache);
    sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_SPILL, &spilled, &highest, 0);
    if (!error && spilled == 0) error = "nothing spilled: the transaction stayed in the cache";
    if (error) rollback_if_open(db_);
    case_spilled_ = !error && in_place;
    return error;
  }

  std::optional<std::string> end_transaction(const char* sql) {
    if (sqlite3_get_autocommit(db_)) return "no transaction is open";
    auto error = exec(db_, sql);
    if (!error && case_spilled_ && std::string_view(sql) == "COMMIT") upper_next_ = !upper_next_;
    if (!error) case_spilled_ = false;
    return error;
  }

  // The page of the books table at the middle of its pages, as the file lays them out.
  std::optional<sqlite3_int64> middle_of_books() {
    sqlite3_stmt* st = nullptr;
    const char* sql =
        "SELECT (pageno - 1) * (SELECT page_size FROM pragma_page_size) FROM dbstat WHERE name = 'books' "
        "ORDER BY pageno LIMIT 1 OFFSET (SELECT count(*) / 2 FROM dbstat WHERE name = 'books')";
    std::optional<sqlite3_int64> out;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      out = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return out;
  }

  // Says "paused" at the pause and waits there for "resume"; the end of the input lets the
  // commit go on too, and the main loop then sees it.
  std::optional<std::string> commit_paused(Input& input) {
    if (!sqlite3_get_autocommit(db_)) return "a transaction is open already";
    const auto middle = middle_of_books();
    if (!middle || *middle <= 0) return "the books table has no middle page";
    shelvix::testing::pause_main_write_at(*middle, [&input] {
      say("paused");
      for (std::string line; input.next(line, -1) == Input::Got::Line && line != "resume";) {
        say("error a commit is paused: resume it first");
      }
    });
    auto error = commit_case(db_);
    if (shelvix::testing::disarm_main_write_pause() && !error) error = "the commit wrote nothing past its middle";
    return error;
  }

  std::optional<std::string> commit_on_own_connection() {
    std::string error;
    sqlite3* other = open_library(setup_, error);
    if (!other) return error;
    auto failed = commit_case(other);
    if (!failed) failed = exec(other, "PRAGMA wal_checkpoint");
    if (sqlite3_close(other) != SQLITE_OK && !failed) failed = "close: " + std::string(sqlite3_errmsg(other));
    return failed;
  }

  // Commits until "stop" (any line) or the end of the input, which the main loop then sees.
  std::string loop(int every_ms, Input& input) {
    if (every_ms <= 0) return "error loop takes a number of milliseconds";
    say("done");
    setup_.busy.tell = false;
    int commits = 0, failed = 0, waited = 0;
    std::string first_error;
    for (;;) {
      setup_.busy.waited = false;
      auto error = exec(db_, "UPDATE books SET title = 'Busy " + std::to_string(commits + 1) + "' WHERE id = 1");
      rollback_if_open(db_);
      if (setup_.busy.waited) ++waited;
      if (!error) {
        ++commits;
      } else if (++failed == 1) {
        first_error = *error;
      }
      std::string line;
      if (input.next(line, every_ms) != Input::Got::Quiet) break;
    }
    std::string out = "done " + std::to_string(commits) + " commits, " + std::to_string(failed) + " failed, " +
                      std::to_string(waited) + " waited";
    return first_error.empty() ? out : out + ": " + first_error;
  }

  Setup& setup_;
  sqlite3* db_;
  bool upper_next_ = true;
  bool case_spilled_ = false;  // the open transaction is spill-in-place's
};

int usage() {
  std::fprintf(stderr,
               "usage: shelvix-lab-writer [--journal delete|persist|truncate|wal] [--busy-timeout MS] DB\n"
               "       shelvix-lab-writer --smb [--journal delete|persist|truncate] [--busy-timeout MS]\n");
  return 2;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  Setup setup;
  bool smb = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--smb") {
      smb = true;
    } else if (arg == "--journal" && i + 1 < argc) {
      setup.journal = argv[++i];
    } else if (arg == "--busy-timeout" && i + 1 < argc) {
      setup.busy.timeout = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (arg.starts_with("--") || !setup.name.empty()) {
      return usage();
    } else {
      setup.name = arg;
    }
  }
  const std::string& j = setup.journal;
  if (j != "delete" && j != "persist" && j != "truncate" && j != "wal") return usage();
  if (smb != setup.name.empty()) return usage();
  if (smb) {
    if (setup.journal == "wal") {
      say(std::string("error ") + kNoWal);
      return 1;
    }
    setup.name = env_text("SHELVIX_LAB_WRITER_URL");
    if (std::string error = shelvix::testing::register_smb_vfs(env_text("SHELVIX_LAB_WRITER_USER"),
                                                               env_text("SHELVIX_LAB_WRITER_PASS"));
        !error.empty()) {
      say("error " + error);
      return 1;
    }
    setup.smb = true;
  }
  if (std::string error = shelvix::testing::register_pausing_vfs(setup.smb ? shelvix::testing::kSmbVfsName : nullptr);
      !error.empty()) {
    say("error " + error);
    return 1;
  }

  std::string error;
  if (setup.journal == "wal") {
    sqlite3* once = open_library(setup, error);
    const auto failed = once ? exec(once, "PRAGMA journal_mode=WAL") : std::optional<std::string>(error);
    sqlite3_close(once);
    if (failed) {
      say("error " + *failed);
      return 1;
    }
  }
  // A WAL connection keeps the log open, and a shared lock on the file, once it has read: the
  // writer's own opens at its first step, so that until then the last other connection to close
  // still checkpoints the log and deletes it.
  sqlite3* db = nullptr;
  if (setup.journal != "wal") {
    db = open_library(setup, error);
    const auto failed = db ? exec(db, "PRAGMA journal_mode=" + setup.journal) : std::optional<std::string>(error);
    if (failed) {
      sqlite3_close(db);
      say("error " + *failed);
      return 1;
    }
  }

  bool quit = false;
  {
    Writer writer(setup, db);
    Input input;
    say("ready");
    for (std::string line; !quit && input.next(line, -1) == Input::Got::Line;) {
      quit = line == "quit";
      if (!quit) say(writer.step(line, input));
    }
  }
  if (quit) say("done");
  return 0;
}
