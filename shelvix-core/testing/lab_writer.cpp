/*
 * Runs the writer program as a child process and talks to it in lines of text over one socket
 * pair. The constructors spawn it and wait for "ready"; after that a step is a line sent by say()
 * and an answer read by line(), which parse() turns into a WriterAnswer. Answers carry no step
 * name, so they must be read in the order the steps were sent. pid_ above zero means the child is
 * still to be reaped: end() and kill() do that and reset it, and from then on line() throws.
 */
#include "lab_writer.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "smb/smb_connection.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace shelvix::testing {
namespace {

constexpr const char* kProgram = "shelvix-lab-writer";
// Serves both to name the variables given to the writer and to strip inherited ones of the same
// prefix in start().
constexpr std::string_view kSmbEnv = "SHELVIX_LAB_WRITER_";

const char* journal_name(JournalMode mode) {
  switch (mode) {
    case JournalMode::Delete: return "delete";
    case JournalMode::Persist: return "persist";
    case JournalMode::Truncate: return "truncate";
    case JournalMode::Wal: return "wal";
  }
  return "delete";
}

std::vector<std::string> writer_args(const LabWriterOptions& options) {
  return {"--journal", journal_name(options.journal), "--busy-timeout", std::to_string(options.busy_timeout.count())};
}

// "error database is locked" gives Error with the text "database is locked", the 6 skipped
// characters being "error ". An unknown line throws rather than passing for an answer, as it means
// the two sides are out of step.
WriterAnswer parse(const std::string& line) {
  if (line == "done") return {WriterAnswer::Kind::Done, ""};
  if (line == "waiting") return {WriterAnswer::Kind::Waiting, ""};
  if (line == "paused") return {WriterAnswer::Kind::Paused, ""};
  if (line.starts_with("error ")) return {WriterAnswer::Kind::Error, line.substr(6)};
  throw std::runtime_error(std::string(kProgram) + " said: " + line);
}

// May be zero or negative once the deadline has passed. Callers test for that before poll(), where
// a negative timeout means waiting forever.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

}  // namespace

// These words are the ones the writer program compares its input with, so a change has to be made
// on both sides.
const char* LabWriter::step_name(WriterStep step) {
  switch (step) {
    case WriterStep::Commit: return "commit";
    case WriterStep::Spill: return "spill";
    case WriterStep::SpillInPlace: return "spill-in-place";
    case WriterStep::CommitSpilled: return "commit-spilled";
    case WriterStep::Rollback: return "rollback";
    case WriterStep::Vacuum: return "vacuum";
    case WriterStep::WalCommit: return "wal-commit";
    case WriterStep::PausedCommit: return "commit-paused";
    case WriterStep::Resume: return "resume";
  }
  return "?";
}

// A step waits at most the busy timeout for a lock; the margin covers the step's own work (a
// spill over SMB takes close to a minute on a loaded machine).
LabWriter::LabWriter(const fs::path& db, LabWriterOptions options) : limit_(options.busy_timeout + 150s) {
  auto args = writer_args(options);
  args.push_back(db.string());
  start(args, {});
}

LabWriter::LabWriter(const SmbWriterTarget& smb, LabWriterOptions options) : limit_(options.busy_timeout + 150s) {
  auto unc = build_unc_path(smb.host, smb.share, smb.path);
  // Thrown before anything is spawned, so there is no process or socket to clean up.
  if (!unc) throw std::invalid_argument(unc.error());
  auto args = writer_args(options);
  // No database path follows in this form: the program answers --smb together with a path with its
  // usage text.
  args.insert(args.begin(), "--smb");
  // The credentials reach the writer's environment alone, never its command line or ours.
  start(args, {std::string(kSmbEnv) + "URL=" + smb_url(*unc), std::string(kSmbEnv) + "USER=" + smb.user,
               std::string(kSmbEnv) + "PASS=" + smb.pass});
}

LabWriter::~LabWriter() { end(); }

void LabWriter::start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  // Looked up beside the running test program, so the working directory and PATH do not matter.
  const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / kProgram).string();
  // One socket for both directions: a write to a writer that has ended fails instead of raising
  // SIGPIPE in the test.
  int ends[2];
  // Close-on-exec keeps the test's end out of the child, which would otherwise hold its own input
  // open and not see it end if the test dies. The dup2 copies on 0 and 1 below do not carry the
  // flag.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with(kSmbEnv)) env.emplace_back(*e);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // Both arrays point into `program`, `args` and `env`, so these strings must stay unchanged until
  // posix_spawn returns.
  std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  // The writer's end has just been closed on this side, so read() returns 0 when the writer ends.
  // With a copy left open, line() would wait out its whole limit.
  socket_ = ends[0];
  if (spawned != 0) {
    ::close(socket_);
    socket_ = -1;
    throw std::runtime_error("cannot start " + program);
  }
  pid_ = pid;
  const std::string said = line();
  if (said != "ready") {
    // The destructor does not run when a constructor throws, so the child is reaped and the socket
    // closed here.
    end();
    throw std::runtime_error(std::string(kProgram) + " did not open the library: " + said);
  }
}

// Bytes after the newline stay in inbox_ for the next call: if "waiting\ndone\n" arrives in one
// read, this call returns "waiting" and the next returns "done" without touching the socket.
std::string LabWriter::line() {
  if (pid_ <= 0) throw std::runtime_error(std::string(kProgram) + " has ended");
  // One deadline for the whole line, so an answer arriving in pieces does not extend it. With the
  // default busy timeout of 10 s it is 160 s away.
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  for (;;) {
    if (const auto end = inbox_.find('\n'); end != std::string::npos) {
      std::string out = inbox_.substr(0, end);
      inbox_.erase(0, end + 1);
      return out;
    }
    const auto left = left_until(deadline);
    pollfd p{socket_, POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // A writer that is stuck may not read its input either, so it is killed at once instead of
      // being given end()'s second wait.
      kill();
      throw std::runtime_error(std::string(kProgram) + " gave no answer within " + std::to_string(limit_.count()) +
                               " ms");
    }
    char chunk[256];
    const ssize_t n = ::read(socket_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      end();
      throw std::runtime_error(std::string(kProgram) + " ended without an answer");
    }
    inbox_.append(chunk, static_cast<std::size_t>(n));
  }
}

// A failed send is not reported here: the line() that follows finds the writer gone and throws.
void LabWriter::say(const std::string& text) {
  const std::string out = text + "\n";
  for (std::size_t done = 0; pid_ > 0 && done < out.size();) {
    const ssize_t n = ::send(socket_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

WriterAnswer LabWriter::send(WriterStep step) {
  say(step_name(step));
  return parse(line());
}

WriterAnswer LabWriter::next() { return parse(line()); }

// The writer says "waiting" at most once in a step, so a single next() reaches the final answer.
void LabWriter::run(WriterStep step) {
  WriterAnswer answer = send(step);
  if (answer.kind == WriterAnswer::Kind::Waiting) answer = next();
  const auto end = step == WriterStep::PausedCommit ? WriterAnswer::Kind::Paused : WriterAnswer::Kind::Done;
  if (answer.kind != end) {
    throw std::runtime_error(std::string(kProgram) + " " + step_name(step) + ": " + answer.text);
  }
}

// The "done" read here comes before the first commit and only says the loop has begun. Until
// stop_loop() no other step may be sent: whatever line arrives ends the loop, and its summary is
// not an answer parse() knows.
void LabWriter::start_loop(std::chrono::milliseconds every) {
  say("loop " + std::to_string(every.count()));
  const WriterAnswer answer = parse(line());
  if (answer.kind != WriterAnswer::Kind::Done) {
    throw std::runtime_error(std::string(kProgram) + " loop: " + answer.text);
  }
}

LoopCount LabWriter::stop_loop() {
  say("stop");
  const std::string said = line();
  LoopCount count;
  int used = 0;
  // %n stores how many characters were read and is not counted in the result, hence 3. For "done
  // 12 commits, 1 failed, 3 waited: disk full", `used` is 35 and the error starts at 37; without a
  // failure the string ends at `used` and first_error stays empty.
  if (std::sscanf(said.c_str(), "done %d commits, %d failed, %d waited%n", &count.commits, &count.failed,
                  &count.waited, &used) != 3) {
    throw std::runtime_error(std::string(kProgram) + " stop: " + said);
  }
  if (said.compare(static_cast<std::size_t>(used), 2, ": ") == 0) count.first_error = said.substr(used + 2);
  return count;
}

void LabWriter::quit() {
  say("quit");
  const WriterAnswer answer = parse(line());
  // Comes before the check so that the process is reaped even when its answer is an error.
  end();
  if (answer.kind != WriterAnswer::Kind::Done) {
    throw std::runtime_error(std::string(kProgram) + " quit: " + answer.text);
  }
}

void LabWriter::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes end() skip its orderly shutdown and just close the socket.
    pid_ = -1;
  }
  end();
}

// The end of its input ends the writer as "quit" does; it is killed when it does not end in time.
void LabWriter::end() {
  // Only the sending half is shut: the writer sees its input end, while the loop below drops what
  // it still says and takes the closing of the other half as the sign that it is ending. A second
  // call finds pid_ and socket_ at -1 and does nothing, so the destructor may follow quit() or
  // kill().
  if (pid_ > 0) {
    ::shutdown(socket_, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    for (char chunk[256];;) {
      const auto left = left_until(deadline);
      pollfd p{socket_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
        ::kill(pid_, SIGKILL);
        break;
      }
      const ssize_t n = ::read(socket_, chunk, sizeof chunk);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

void hand_to_smb_writer(const fs::path& folder, const std::string& user) {
  const passwd* account = ::getpwnam(user.c_str());
  if (!account) throw std::runtime_error("no Unix account " + user);
  // Copied out because getpwnam's result lies in static storage that a later lookup may overwrite.
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  auto give = [&](const fs::path& p) {
    // lchown changes a symbolic link itself, not the file it points to, which may lie outside the
    // folder.
    if (::lchown(p.c_str(), uid, gid) != 0) throw std::runtime_error("cannot hand " + p.string() + " to " + user);
  };
  // The iterator below does not yield the folder itself, yet the writer must own it to create its
  // journal there.
  give(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) give(entry.path());
}

}  // namespace shelvix::testing
