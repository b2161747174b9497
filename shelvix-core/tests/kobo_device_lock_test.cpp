// The device lock's own shell functions (device/lock.sh) under BusyBox's shell, two and three
// parties at once, over the interleavings of their steps. Each party stops before every step
// that makes, removes or reads a name, or looks at a process (the functions' lock_step hook),
// and a scheduler lets the parties go one step at a time: in every order up to a bound of
// preemptions, with a party killed at each of its steps, and in the named schedules that broke
// the lock before. Time is the parties' naps, on a clock of the test's own that each nap moves
// on; nothing here sleeps, and every nap ends as a signal ends it (the take's status must not be
// a nap's).
//
// Each schedule must keep: never two holders at once (a writer under a holder's hold counts as
// that holder's); a lock without a holder that runs is held again within a few naps of each
// waiter; and once every party has ended (a killed one's keeper having cleaned up after it),
// nothing is left in the lock's folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device_shell.h"
#include "proc_stat.h"
#include "kobo/device/device_shell.h"
#include "kobo/device_lock.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

constexpr const char* kBusyBox = "/bin/busybox";
// Naps each waiter may take, once no holder runs, before the lock is held again: the round
// after a holder's end passes it.
constexpr int kNapsToTake = 2;
// Steps after which a schedule counts as stuck.
constexpr int kMaxSteps = 3000;
// What each nap moves the test's clock on by, in hundredths of a second (a waiter's nap).
constexpr int kNapHundredths = 20;

// The parties' side of the hook: each step is told to the scheduler (fd 9), which answers when
// the party may take it (fd 8). A nap takes no time and ends as a signal ends a sleep (status
// 137); the clock is the scheduler's, in the file $C; waits never run out.
constexpr const char* kHook =
    "lock_step() { echo \"$1 ${2-}\" >&9; read -r lock_go <&8 || exit 99; }\n"
    "sleep() { return 137; }\n"
    "lock_clock() { read -r lock_t <\"$C\"; }\n";

// The identity of a process that has ended.
std::string ended_identity() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  std::string id;
  for (int i = 0; i < 1000 && id.empty(); ++i) id = testing::device_lock_identity(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return id;
}

// The same file as `fd`, at a number above those the parties' shells use (0 to 2, 8 and 9), so
// that no dup2 in a child puts one over another.
int above_the_childs(int fd) {
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

enum class Role { Taker, Writer, Keeper, RealKeeper };
// Where a taker is: before its first round, in its rounds, holding, giving back.
enum class Phase { Entering, Waiting, Holding, Giving };

struct Party {
  char name = '?';
  Role role = Role::Taker;
  std::string identity;
  std::string group;  // whose hold it writes under: its own identity, or its holder's
  pid_t pid = -1;
  int go = -1, report = -1;
  std::string at;  // "KIND NAME" of the step it waits at; empty once it has ended
  Phase phase = Phase::Entering;
  bool ended = false, killed = false, reaped = false, holds = false;
  bool frozen = false;  // stopped: never goes again, as a process stopped by SIGSTOP
  bool signalled = false;  // ended by a signal of another party's
  bool freezes = false;  // is stopped once it holds the lock
  int holder = -1;      // a writer's holder (a party)
  bool wants_writer = false;
  int writer = -1;      // a taker's writer, once started
  int keeper = -1;      // a taker's keeper (keeper.sh), once started
  int held_at = -1;     // the clock when it last came to hold
  int steps = 0;
  std::string kind() const { return at.substr(0, at.find(' ')); }
};

// Parties over one lock folder, each step taken when the scheduler says, checked as they go.
class Parties {
 public:
  Parties() : lock_(dir_ / "lock"), clock_file_(dir_ / "clock") { set_clock(0); }
  ~Parties() {
    for (Party& p : parties_) {
      if (!p.ended) ::kill(-p.pid, SIGKILL);
      if (!p.reaped) ::waitpid(p.pid, nullptr, 0);
      ::close(p.go);
      ::close(p.report);
    }
  }
  Parties(const Parties&) = delete;
  Parties& operator=(const Parties&) = delete;

  const fs::path& lock() const { return lock_; }
  const std::vector<Party>& parties() const { return parties_; }
  const Party& party(int i) const { return parties_[i]; }
  const std::vector<std::string>& faults() const { return faults_; }
  const std::string& trace() const { return trace_; }
  int steps() const { return steps_; }
  int clock() const { return clock_; }

  // A party that takes the lock, holds it for a step and gives it back; with a writer, which
  // starts once it holds and whose end it waits for before it gives the lock back, as a copy
  // gives it back only after its writing step.
  int taker(bool with_writer = false) { return taking(one_take(), with_writer); }
  // A taker with a writer that gives the lock back while the writer writes, does something
  // else, and takes the lock again: one take per shell at a time.
  int retaker() { return taking(one_take("again") + "lock_step nap\n" + one_take(), true); }
  // A taker watched by the real keeper (keeper.sh) through its beat: the desktop's next word
  // comes by `beat_due` of the clock. It is stopped once it holds, as a frozen copy.
  int watched_taker(int beat_due) {
    const int i = taking("lock_self; mkdir -p \"$L\"; echo " + std::to_string(beat_due) +
                             " >\"$L/b.$lock_me\"; lock_step beat\n" + one_take(),
                         false);
    parties_[i].freezes = true;
    return i;
  }
  // A writer under the hold of the process `holder`, as the copy's writers run: a process that
  // joins and writes (a subshell, as the dd its shell runs), then its shell, which sweeps.
  int writer(const std::string& holder) {
    const int i = spawn(Role::Writer, "( lock_join \"$L\" " + holder +
                                          " && { lock_step joined; lock_step write; lock_step wrote; } )\n"
                                          "lock_sweep \"$L\" " + holder + "\n");
    parties_[i].group = holder;
    return i;
  }
  // Whether a killed party's keeper cleans up after it (a device may have lost it too).
  void without_keepers() { keepers_ = false; }
  // What the keeper of a killed party does once it has ended.
  int keeper(const Party& gone) {
    const std::string leave = gone.role == Role::Writer ? "lock_sweep \"$L\" " + gone.group
                                                        : "lock_leave \"$L\" " + gone.identity;
    return spawn(Role::Keeper, "n=0; until " + leave + " || [ $((n += 1)) -gt 50 ]; do lock_step nap; done\n");
  }
  // Names planted in the lock's folder before the parties come.
  void plant(const std::vector<std::string>& names) {
    for (const std::string& name : names) fs::create_directories(lock_ / name);
  }

  bool enabled(int i) const {
    const Party& p = parties_[i];
    if (p.ended || p.frozen) return false;
    // A copy gives the lock back once its writer has ended; a retaker gives it back as its
    // writer writes.
    if (p.kind() == "again") return p.writer < 0 || parties_[p.writer].holds || parties_[p.writer].ended;
    return !(p.kind() == "leave" && p.writer >= 0 && !parties_[p.writer].ended);
  }
  bool any_enabled() const {
    for (std::size_t i = 0; i < parties_.size(); ++i) {
      if (enabled(static_cast<int>(i))) return true;
    }
    return false;
  }

  // Lets party `i` take the step it waits at; it then waits at its next one, or has ended.
  void go(int i) {
    Party& p = parties_[i];
    trace_ += std::string(1, p.name) + ": " + p.at + "\n";
    if (p.kind() == "leave") {
      p.phase = Phase::Giving;
      p.holds = false;
    }
    if (p.kind() == "again") {
      p.phase = Phase::Giving;
      p.holds = false;
    }
    if (p.kind() == "wrote") p.holds = false;
    if (p.kind() == "nap") set_clock(clock_ + kNapHundredths);
    ++steps_;
    ++p.steps;
    if (::write(p.go, "g\n", 2) != 2) {
      ended(i);
    } else {
      next(i);
    }
    notice_the_ended();
    watch_the_free_lock(i);
  }
  // Kills party `i` and whatever it runs, where it waits. Its processes stay zombies until the
  // run ends; a keeper then cleans up after it.
  void kill(int i) {
    Party& p = parties_[i];
    trace_ += std::string(1, p.name) + ": killed before " + p.at + "\n";
    ::kill(-p.pid, SIGKILL);
    char byte;
    while (::read(p.report, &byte, 1) > 0) {
    }
    p.killed = true;
    ended(i);
    if (keepers_ && (p.role == Role::Taker || p.role == Role::Writer)) keeper(parties_[i]);
  }

  // Whether party `i` was ended by another (a keeper, a waiter): not by the test.
  bool ended_by_the_lock(int i) const { return parties_[i].ended && !parties_[i].killed && parties_[i].signalled; }

  // The names left in the lock's folder.
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(lock_, ec)) {
      names.push_back(entry.path().lexically_relative(lock_).string());
    }
    return names;
  }

  void fault(const std::string& what) {
    if (faults_.size() < 2) faults_.push_back(what);
  }

 private:
  // A take that holds the lock for a step, then `last`, and gives it back.
  static std::string one_take(const char* last = "leave") {
    return std::string("if lock_take \"$L\" 1000000; then lock_step held; lock_step hold; lock_step ") + last +
           "; lock_give \"$L\"; fi\n";
  }
  int taking(const std::string& body, bool with_writer) {
    const int i = spawn(Role::Taker, body);
    parties_[i].group = parties_[i].identity;
    parties_[i].wants_writer = with_writer;
    return i;
  }

  void set_clock(int hundredths) {
    clock_ = hundredths;
    testing::write_file(clock_file_, std::to_string(hundredths) + "\n");
  }

  // The real keeper of taker `i`, once its beat is written.
  void keep(int i) {
    const std::string id = parties_[i].identity;
    const int k = spawn(Role::RealKeeper, "lock_keeper \"$L\" " + id + " \"$L/b." + id + "\"\n");
    parties_[i].keeper = k;
  }

  int spawn(Role role, const std::string& body) {
    int go[2], report[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return -1;
    for (int* fd : {&go[0], &go[1], &report[0], &report[1]}) *fd = above_the_childs(*fd);
    const std::string script = std::string(device_shell::kLockSh) +
                               (role == Role::RealKeeper ? std::string(device_shell::kKeeperSh) : std::string()) +
                               kHook + "L='" + lock_.string() + "' C='" + clock_file_.string() + "'\n" + body;
    const int log = above_the_childs(::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    const int none = above_the_childs(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    // BusyBox's own applets only: nothing of the machine's is on the path.
    const char* envp[] = {"PATH=/nonexistent", nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      if (::dup2(none, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0 || ::dup2(go[0], 8) < 0 ||
          ::dup2(report[1], 9) < 0) {
        ::_exit(126);
      }
      ::execve(kBusyBox, const_cast<char**>(argv), const_cast<char**>(envp));
      ::_exit(127);
    }
    ::close(log);
    ::close(none);
    ::close(go[0]);
    ::close(report[1]);
    Party p;
    p.name = static_cast<char>('A' + parties_.size());
    p.role = role;
    p.pid = pid;
    p.go = go[1];
    p.report = report[0];
    parties_.push_back(p);
    const int i = static_cast<int>(parties_.size()) - 1;
    parties_[i].identity = testing::device_lock_identity(pid);
    next(i);
    return i;
  }

  // Reads the step party `i` waits at now, and checks what it means.
  void next(int i) {
    std::string line;
    for (;;) {
      pollfd ready{parties_[i].report, POLLIN, 0};
      if (::poll(&ready, 1, 20'000) <= 0) {
        fault(std::string(1, parties_[i].name) + " neither took a step nor ended in 20 s");
        ::kill(-parties_[i].pid, SIGKILL);
        ended(i);
        return;
      }
      char byte;
      if (::read(parties_[i].report, &byte, 1) != 1) {
        ended(i);
        return;
      }
      if (byte == '\n') break;
      line += byte;
    }
    notice_the_ended(i);
    Party& p = parties_[i];
    p.at = line;
    const std::string kind = p.kind();
    if (p.phase == Phase::Entering && line == "read choosing") p.phase = Phase::Waiting;
    if (kind == "held") p.held_at = clock_;
    if (kind == "hold" && p.freezes) p.frozen = true;
    if (kind == "held" || kind == "joined") {
      for (const Party& other : parties_) {
        if (&other != &p && other.holds && !other.ended && other.group != p.group) {
          fault(std::string(1, p.name) + " holds the lock while " + std::string(1, other.name) + " does");
        }
      }
      p.holds = true;
      if (kind == "held") p.phase = Phase::Holding;
      if (kind == "held" && p.wants_writer && p.writer < 0) {
        const std::string holder = p.identity;
        const int w = writer(holder);
        parties_[i].writer = w;
        parties_[w].holder = i;
      }
    }
    // Last: a party spawned moves the others.
    if (kind == "beat") keep(i);
  }

  void ended(int i) {
    Party& p = parties_[i];
    p.ended = true;
    p.holds = false;
    p.at.clear();
    // A killed party stays a zombie, which the lock must count as ended.
    int status = 0;
    if (!p.killed && ::waitpid(p.pid, &status, 0) == p.pid) {
      p.reaped = true;
      p.signalled = WIFSIGNALED(status);
    }
  }

  // Marks the parties that another one's signal has ended (their end of the pipe is closed),
  // but for `running`, which is read from anyway.
  void notice_the_ended(int running = -1) {
    for (std::size_t i = 0; i < parties_.size(); ++i) {
      if (static_cast<int>(i) == running || parties_[i].ended) continue;
      pollfd ready{parties_[i].report, POLLIN, 0};
      if (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLHUP) && !(ready.revents & POLLIN)) ended(static_cast<int>(i));
    }
  }

  // Counts the naps taken while no holder runs and every taker still there waits in its
  // rounds: past a few each, the lock stayed taken by someone who had ended.
  void watch_the_free_lock(int i) {
    int waiting = 0;
    for (const Party& p : parties_) {
      if (p.ended) continue;
      if (p.holds || (p.role == Role::Taker && p.phase != Phase::Waiting)) {
        free_naps_ = 0;
        return;
      }
      waiting += p.role == Role::Taker;
    }
    if (parties_[i].role == Role::Taker && parties_[i].kind() == "nap" && ++free_naps_ > kNapsToTake * waiting) {
      fault("no one holds the lock, yet " + std::to_string(waiting) + " takers have napped " +
            std::to_string(free_naps_) + " times");
    }
  }

  testing::TempDir dir_;
  fs::path lock_;
  fs::path clock_file_;
  int clock_ = 0;
  std::vector<Party> parties_;
  std::vector<std::string> faults_;
  std::string trace_;
  int steps_ = 0;
  int free_naps_ = 0;
  bool keepers_ = true;
};

// The party that goes unless a schedule says otherwise: the one that went last while it can
// and is not napping, else the next one round.
int default_party(const Parties& run, int current) {
  const int n = static_cast<int>(run.parties().size());
  if (current >= 0 && run.enabled(current) && run.party(current).kind() != "nap") return current;
  for (int k = 1; k <= n; ++k) {
    const int i = (current + k + n) % n;
    if (run.enabled(i)) return i;
  }
  return -1;
}

// At each step a schedule picks who goes among those that may (`by_default` first), or answers
// "kill" for that party to be killed where it waits instead.
struct Pick {
  int party = -1;
  bool kill = false;
};
using Schedule = std::function<Pick(const Parties&, int current, int by_default)>;

// Runs the parties to their end under `schedule`; true when it ended in time.
void run_to_the_end(Parties& run, const Schedule& schedule = {}) {
  int current = -1;
  while (run.any_enabled()) {
    if (run.steps() > kMaxSteps) {
      run.fault("no end after " + std::to_string(kMaxSteps) + " steps");
      return;
    }
    const int by_default = default_party(run, current);
    Pick pick = schedule ? schedule(run, current, by_default) : Pick{by_default};
    if (pick.party < 0 || !run.enabled(pick.party)) pick = Pick{by_default};
    if (pick.kill) {
      run.kill(pick.party);
    } else {
      run.go(pick.party);
      current = pick.party;
    }
  }
}

std::string kept(const Parties& run) {
  std::string what;
  for (const std::string& fault : run.faults()) what += fault + "\n";
  const auto left = run.left();
  if (!left.empty()) {
    what += "left in the lock's folder:";
    for (const std::string& name : left) what += " " + name;
    what += "\n";
  }
  return what.empty() ? what : what + "schedule:\n" + run.trace();
}

// Who takes part in a schedule: takers (one of them perhaps with a writer, or retaking the lock
// as its writer still writes) and names planted.
struct Cast {
  const char* name;
  int takers;
  bool first_writes;
  int preemptions;  // the bound of the walk over every order: two for two parties, one for three
  std::function<std::vector<std::string>()> planted = nullptr;
  bool first_retakes = false;
  void enter(Parties& run) const {
    if (planted) run.plant(planted());
    for (int i = 0; i < takers; ++i) {
      if (i == 0 && first_retakes) {
        run.retaker();
      } else {
        run.taker(first_writes && i == 0);
      }
    }
  }
};

void PrintTo(const Cast& cast, std::ostream* os) { *os << cast.name; }

const Cast kCasts[] = {
    {"two_takers", 2, false, 2},
    {"three_takers", 3, false, 1},
    {"a_holder_with_its_writer_and_a_taker", 2, true, 1},
    {"three_takers_after_an_ended_holder", 3, false, 1,
     [] { return std::vector<std::string>{"t.1." + ended_identity(), "c." + ended_identity()}; }},
    // Its second take came after the taker's ticket: the taker waited for its first ticket,
    // which its writer kept, and its second waited for the taker.
    {"a_retaker_with_its_writer_and_a_taker", 2, true, 1, {}, true},
};

// Every schedule of `cast` with at most `bound` preemptions: a depth-first walk over the
// choices, each schedule run afresh. Returns how many ran.
int every_schedule(const Cast& cast, int bound, std::string& first_fault) {
  std::vector<int> prefix;  // the choice made at each step: 0 for the default, k for the k-th other
  int runs = 0;
  for (;;) {
    Parties run;
    cast.enter(run);
    struct Choice {
      int options, taken, cost_before;
      bool preempts;
    };
    std::vector<Choice> path;
    int used = 0;
    run_to_the_end(run, [&](const Parties& r, int current, int by_default) {
      // A party that naps lets the next one round go: no choice there, or the walk would also
      // try every way for waiters to nap in turn while the holder never goes.
      const bool napping = current >= 0 && r.party(current).kind() == "nap";
      std::vector<int> options{by_default};
      for (int i = 0; i < static_cast<int>(r.parties().size()) && !napping; ++i) {
        if (i != by_default && r.enabled(i)) options.push_back(i);
      }
      const bool preempts = by_default == current;
      const std::size_t step = path.size();
      int taken = step < prefix.size() ? prefix[step] : 0;
      if (taken >= static_cast<int>(options.size()) || (taken > 0 && preempts && used >= bound)) taken = 0;
      path.push_back({static_cast<int>(options.size()), taken, used, preempts});
      if (taken > 0 && preempts) ++used;
      return Pick{options[taken]};
    });
    ++runs;
    if (const std::string fault = kept(run); !fault.empty() && first_fault.empty()) first_fault = fault;
    if (!first_fault.empty()) return runs;
    // The next schedule: the last choice that can still change, changed.
    std::size_t s = path.size();
    while (s > 0) {
      const Choice& c = path[s - 1];
      if (c.taken + 1 < c.options && (!c.preempts || c.cost_before < bound)) break;
      --s;
    }
    if (s == 0) return runs;
    prefix.assign(s, 0);
    for (std::size_t k = 0; k + 1 < s; ++k) prefix[k] = path[k].taken;
    prefix[s - 1] = path[s - 1].taken + 1;
  }
}

class DeviceLockSchedules : public ::testing::TestWithParam<Cast> {
 protected:
  void SetUp() override {
    if (!fs::exists(kBusyBox)) GTEST_SKIP() << "needs BusyBox at " << kBusyBox;
  }
};

TEST_P(DeviceLockSchedules, EveryOrderUpToTheBoundKeepsTheLock) {
  std::string fault;
  const int runs = every_schedule(GetParam(), GetParam().preemptions, fault);
  EXPECT_EQ(fault, "");
  EXPECT_GT(runs, 20);
  RecordProperty("schedules", runs);
}

// Each party killed before each of its steps, the others going on in the default order.
TEST_P(DeviceLockSchedules, APartyKilledAtAnyStepLeavesTheLockWhole) {
  int victims = 0;
  for (int victim = 0; victim < GetParam().takers + (GetParam().first_writes ? 1 : 0); ++victim) {
    for (int at = 0;; ++at) {
      Parties run;
      GetParam().enter(run);
      bool killed = false;
      run_to_the_end(run, [&](const Parties& r, int, int by_default) {
        if (!killed && victim < static_cast<int>(r.parties().size()) && r.party(victim).role != Role::Keeper &&
            !r.party(victim).ended && r.party(victim).steps == at) {
          killed = true;
          return Pick{victim, true};
        }
        return Pick{by_default};
      });
      if (!killed) break;
      ++victims;
      const std::string fault = kept(run);
      ASSERT_EQ(fault, "") << "party " << static_cast<char>('A' + victim) << " killed before its step " << at;
    }
  }
  EXPECT_GT(victims, 10);
}

INSTANTIATE_TEST_SUITE_P(Casts, DeviceLockSchedules, ::testing::ValuesIn(kCasts),
                         [](const auto& info) { return std::string(info.param.name); });

// A schedule written out: each move lets one party go until it waits at the `count`-th step of
// `kind` (and, when given, of a name that begins with `name`) since the move began, or kills it.
struct Move {
  int party;
  const char* kind;  // nullptr: kill it where it waits
  int count = 1;
  const char* name = "";
};

Schedule written(std::vector<Move> moves) {
  auto state = std::make_shared<std::pair<std::size_t, int>>(0, 0);  // the move, its steps so far
  return [moves = std::move(moves), state](const Parties& run, int, int by_default) -> Pick {
    auto& [m, seen] = *state;
    while (m < moves.size()) {
      const Move& move = moves[m];
      if (move.party >= static_cast<int>(run.parties().size()) || run.party(move.party).ended) {
        ++m;
        seen = 0;
        continue;
      }
      if (!move.kind) {
        ++m;
        seen = 0;
        return Pick{move.party, true};
      }
      const Party& p = run.party(move.party);
      const bool there =
          p.kind() == move.kind && (!*move.name || p.at.compare(p.kind().size() + 1, std::strlen(move.name), move.name) == 0);
      if (there && ++seen >= move.count) {
        ++m;
        seen = 0;
        continue;
      }
      if (!run.enabled(move.party)) return Pick{by_default};
      return Pick{move.party};
    }
    return Pick{by_default};
  };
}

class DeviceLockNamedSchedules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kBusyBox)) GTEST_SKIP() << "needs BusyBox at " << kBusyBox;
  }
};

// The schedule that let two processes hold the lock: B takes its ticket; A takes the next, sees
// that the holder both wait for has ended and is about to remove its names; B passes the same
// ended holder and takes the lock; C comes and waits; A goes on. A never removes a name that B or C made, and never holds
// while B does.
TEST_F(DeviceLockNamedSchedules, ASecondClearerOfAnEndedHolderTakesNothingFromTheThird) {
  Parties run;
  run.plant({"t.1." + ended_identity()});
  run.taker();
  run.taker();
  run.taker();
  run_to_the_end(run, written({{1, "read", 1, "choosing"}, {0, "remove", 1, "t.1."}, {1, "held"}, {2, "nap"}, {0, "nap"}}));
  EXPECT_EQ(kept(run), "");
}

// Twenty parties killed one after another as they came, each with its names made, and no
// keeper left to clean up after them: a name grew with each, until none could be made and the
// lock stayed taken until a restart. The next party takes it at once, and nothing is left.
TEST_F(DeviceLockNamedSchedules, TwentyKilledTakersLeaveALockTheNextTakes) {
  Parties run;
  run.without_keepers();
  std::vector<Move> moves;
  for (int i = 0; i < 20; ++i) {
    run.taker();
    moves.push_back({i, i % 2 ? "remove" : "read", 1, i % 2 ? "c." : "choosing"});
    moves.push_back({i, nullptr});
  }
  run_to_the_end(run, written(moves));
  const int last = run.taker();
  run_to_the_end(run);
  EXPECT_EQ(kept(run), "");
  EXPECT_NE(run.trace().find(std::string(1, run.party(last).name) + ": held"), std::string::npos) << run.trace();
}

// A holder killed while its writer writes: the next taker waits for the writer, not for ever.
TEST_F(DeviceLockNamedSchedules, AKilledHoldersWriterIsWaitedForUntilItEnds) {
  Parties run;
  run.taker(true);
  run.taker();
  run_to_the_end(run, written({{0, "hold"}, {2, "write"}, {0, nullptr}, {1, "nap", 2}, {2, "wrote"}}));
  EXPECT_EQ(kept(run), "");
}

// A holder stopped as it holds (a frozen copy), whose desktop's next word was due at 4 s of the
// clock: its keeper ends it within a second of that; a keeper killed before any of its steps
// left it holding for good (and its beat in the lock's folder). The waiter then does the
// keeper's part 2 s past the beat, and holds a nap later; nothing is left.
TEST_F(DeviceLockNamedSchedules, AFrozenHolderIsEndedInTheStatedTimeWithOrWithoutItsKeeper) {
  constexpr int kBeatDue = 400;
  int kills = 0;
  for (int at = -1;; ++at) {  // -1: the keeper is not killed
    Parties run;
    const int holder = run.watched_taker(kBeatDue);
    const int waiter = run.taker();
    bool killed = false;
    run_to_the_end(run, [&](const Parties& r, int, int by_default) {
      const int k = r.party(holder).keeper;
      if (at >= 0 && !killed && k >= 0 && !r.party(k).ended && r.party(k).steps == at) {
        killed = true;
        return Pick{k, true};
      }
      return Pick{by_default};
    });
    if (at >= 0 && !killed) break;
    kills += killed;
    SCOPED_TRACE(at < 0 ? std::string("keeper kept") : "keeper killed before its step " + std::to_string(at));
    ASSERT_EQ(kept(run), "");
    EXPECT_TRUE(run.ended_by_the_lock(holder)) << run.trace();
    // A second of the keeper's turn; without it, 2 s and a nap of the waiter's, and a nap.
    const int stated = kBeatDue + (at < 0 ? 100 : 200 + 2 * kNapHundredths);
    EXPECT_GE(run.party(waiter).held_at, kBeatDue) << run.trace();
    EXPECT_LE(run.party(waiter).held_at, stated) << run.trace();
  }
  EXPECT_GT(kills, 5);
}

struct WriterRace {
  const char* name;
  std::vector<Move> moves;
};

void PrintTo(const WriterRace& race, std::ostream* os) { *os << race.name; }

class DeviceLockWriterRaces : public DeviceLockNamedSchedules, public ::testing::WithParamInterface<WriterRace> {};

// A holder (A) ends as its writer (C) joins its hold and the next taker (B) looks at it:
// whichever comes first, the writer either joins before B lists the holder's writers, and B
// waits for it, or finds its holder ended and leaves without writing.
TEST_P(DeviceLockWriterRaces, AWriterJoiningAsItsHolderEndsNeverWritesBesideTheNext) {
  Parties run;
  run.taker(true);
  run.taker();
  run_to_the_end(run, written(GetParam().moves));
  EXPECT_EQ(kept(run), "");
}

// A holds and C waits to join; B has napped once; then A is killed, and B is about to list its
// writers.
const std::vector<Move> kHolderKilled{{0, "hold"}, {1, "nap"}, {0, nullptr}, {1, "read", 1, "t.1."}};

std::vector<Move> after_the_kill(std::vector<Move> more) {
  std::vector<Move> moves = kHolderKilled;
  moves.insert(moves.end(), more.begin(), more.end());
  return moves;
}

INSTANTIATE_TEST_SUITE_P(
    Orders, DeviceLockWriterRaces,
    ::testing::Values(
        WriterRace{"the_writer_joins_before_the_taker_lists", after_the_kill({{2, "alive"}, {1, "nap"}})},
        WriterRace{"the_writer_joins_between_the_listing_and_the_removal",
                   after_the_kill({{1, "remove", 1, "t.1."}, {2, "alive"}, {1, "held"}})},
        WriterRace{"the_writer_comes_after_the_removal", after_the_kill({{1, "held"}})},
        // B looks at A as C joins, A running still; then A is killed.
        WriterRace{"the_writer_joins_as_the_taker_looks_then_the_holder_ends",
                   {{0, "hold"}, {1, "nap"}, {1, "alive"}, {2, "joined"}, {0, nullptr}, {1, "nap"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct CannotCase {
  const char* name;
  const char* profile;     // shell functions of an odd device, before the take
  bool proc;               // the device has /proc
  const char* at_the_name;  // a file that stands at the lock's name
  const char* sentence;
};

class DeviceLockThatCannotBeMade : public ::testing::TestWithParam<CannotCase> {};

// A take that can make no lock says why at once, with a line the core turns into a sentence:
// a device without /proc gives no one an identity, and something else at the lock's name or a
// missing mkdir leaves nowhere to enter.
TEST_P(DeviceLockThatCannotBeMade, SaysWhyAtOnce) {
  const CannotCase& c = GetParam();
  auto device = testing::device_shell();
  if (!device) GTEST_SKIP() << "needs root and /bin/busybox";
  if (!c.proc) fs::remove(*device / "/proc");
  if (c.at_the_name) testing::write_file(*device / "/tmp/x.lock.d", c.at_the_name);
  const auto took = device->run(std::string(c.profile) + device_lock_take("/tmp/x.lock.d", 30).text());
  EXPECT_EQ(took.status, 2) << took.output;
  EXPECT_EQ(device_lock_trouble(took.output, "install"), c.sentence) << took.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceLockThatCannotBeMade,
    ::testing::Values(
        CannotCase{"no_proc", "", false, nullptr,
                   "the Kobo has no /proc, which the install's lock needs to tell who holds it"},
        CannotCase{"a_file_at_its_name", "", true, "not a lock",
                   "something else stands where the install keeps its lock in the Kobo's /tmp — restart the Kobo, "
                   "then try again"},
        CannotCase{"no_mkdir", "mkdir() { echo 'sh: mkdir: not found' >&2; return 127; }\n", true, nullptr,
                   "the Kobo has no mkdir command, which the install's lock needs"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace shelvix
