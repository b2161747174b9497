// Test support: the lab's writer of a Calibre library (shelvix-lab-writer, beside the test
// program), a process of its own as Calibre is, driven one step at a time so that a test places
// each step at a point of its choice of a read of the library: in a folder here, or on the lab's
// share as an SMB client that keeps its handle of metadata.db open. Every wait for it is bounded:
// it never holds a test up for longer than its busy timeout and two and a half minutes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace shelvix::testing {

enum class JournalMode { Delete, Persist, Truncate, Wal };

enum class WriterStep {
  Commit,         // a transaction that changes every title's case: the file keeps its size
  Spill,          // begins a transaction whose pages spill into the file (titles kUncommittedTitle + id)
  SpillInPlace,   // the same with Commit's change: the file keeps its size and its first page
  CommitSpilled,  // commits the transaction of either spill
  Rollback,       // rolls it back
  Vacuum,         // VACUUM, as Calibre's library maintenance
  WalCommit,      // a connection of its own opens, commits, checkpoints and closes
  PausedCommit,   // Commit, answering Paused with the first half of its writes to the file made
  Resume,         // the paused commit goes on, and answers once done
};

struct WriterAnswer {
  enum class Kind { Done, Waiting, Paused, Error };
  Kind kind = Kind::Error;
  std::string text;  // the error's words
};

// What a commit loop did: each commit it counts made the first book's title "Busy N".
struct LoopCount {
  int commits = 0;
  int failed = 0;   // commits SQLite failed, after waiting out the busy timeout or not
  int waited = 0;   // commits that waited for a lock first
  std::string first_error;
};

struct LabWriterOptions {
  JournalMode journal = JournalMode::Delete;
  std::chrono::milliseconds busy_timeout = std::chrono::seconds(10);  // Calibre's
};

// A library on an SMB share, as its writer logs in: `path` is metadata.db's path in the share.
struct SmbWriterTarget {
  std::string host, share, user, pass, path;
};

class LabWriter {
 public:
  // Opens the library. Throws with the writer's words when it cannot (over SMB: WAL mode).
  explicit LabWriter(const std::filesystem::path& db, LabWriterOptions options = {});
  explicit LabWriter(const SmbWriterTarget& smb, LabWriterOptions options = {});
  ~LabWriter();  // rolls back what is open, ends the writer and reaps it, unless killed
  LabWriter(const LabWriter&) = delete;
  LabWriter& operator=(const LabWriter&) = delete;

  // Sends `step` and gives its first answer: Done, an Error, or Waiting as soon as SQLite makes
  // it wait for a lock; then next() gives the answer that ends it.
  WriterAnswer send(WriterStep step);
  WriterAnswer next();
  // send() that must end in Done, or Paused for PausedCommit (waiting on the way as long as it
  // takes); throws otherwise.
  void run(WriterStep step);

  // Commits every `every` until stop_loop(), each commit waiting for locks as Calibre's do.
  void start_loop(std::chrono::milliseconds every);
  LoopCount stop_loop();

  // Rolls back what is open and ends the writer, as the destructor does, but says so or throws.
  void quit();
  // SIGKILL: the files stay as a crash leaves them (over SMB the server closes its handles).
  void kill();

  static const char* step_name(WriterStep step);

 private:
  void start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env);
  std::string line();
  void say(const std::string& text);
  void end();

  pid_t pid_ = -1;
  int socket_ = -1;  // the writer's standard input and output
  std::string inbox_;
  std::chrono::milliseconds limit_;
};

// Makes `folder` and everything in it the Unix user's that the lab's Samba writes as for `user`
// (the reader's user keeps reading it through the read-only share).
void hand_to_smb_writer(const std::filesystem::path& folder, const std::string& user);

}  // namespace shelvix::testing
