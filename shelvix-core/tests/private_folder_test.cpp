// Private folders in a shared temporary folder: makers and sweepers as processes of their own,
// each stopped before every step of the protocol (the module's step hook) and let go one step at
// a time, in every order up to a bound of preemptions and with a party killed before any step.
// Every schedule must keep: a maker's folder, once made, holds what the maker put there until the
// maker removes it; every maker that is not killed gets a folder; and once all have ended, the
// next sweep leaves nothing. Nothing here sleeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/private_folder.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

constexpr std::string_view kNames[] = {"metadata.db", "metadata.db-journal"};
constexpr PrivateFolderKind kKind{"shelvix-meta", kNames};
constexpr const char* kContent = "a maker's bytes";
constexpr int kMaxSteps = 400;

enum class Role { Maker, Sweeper };

struct Party {
  Role role = Role::Maker;
  pid_t pid = -1;
  int go = -1, report = -1;
  std::string at;          // the step it waits at; empty once it has ended
  std::string folder;      // a maker's folder, once it has put its bytes there
  bool in_use = false;     // from its bytes put there until it starts removing them
  bool ended = false, killed = false;
};

std::string step_name(FolderStep s) {
  switch (s) {
    case FolderStep::Make: return "make";
    case FolderStep::Open: return "open";
    case FolderStep::Lock: return "lock";
    case FolderStep::Check: return "check";
    case FolderStep::List: return "list";
    case FolderStep::SweepOpen: return "sweep-open";
    case FolderStep::SweepLock: return "sweep-lock";
    case FolderStep::SweepCheck: return "sweep-check";
    case FolderStep::Clear: return "clear";
    case FolderStep::Remove: return "remove";
    case FolderStep::Release: return "release";
  }
  return "?";
}

// The party's side: each step is told (a line on `report`) and taken once a byte comes on `go`.
[[noreturn]] void party_main(Role role, const fs::path& parent, int go, int report) {
  const auto tell = [report](const std::string& line) {
    const std::string text = line + "\n";
    if (::write(report, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(90);
  };
  const auto wait_turn = [&](const std::string& line) {
    tell(line);
    char byte;
    if (::read(go, &byte, 1) != 1) ::_exit(91);
  };
  set_private_folder_hook_for_tests([&](FolderStep s) { wait_turn(step_name(s)); });
  if (role == Role::Sweeper) {
    sweep_private_folders(parent, kKind);
    ::_exit(0);
  }
  {
    auto folder = PrivateFolder::make(parent, kKind);
    if (!folder) {
      tell("failed " + std::string(std::strerror(folder.error())));
      ::_exit(2);
    }
    const fs::path file = folder->path() / "metadata.db";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, kContent, std::strlen(kContent)) < 0 || ::close(fd) != 0) ::_exit(3);
    wait_turn("use " + folder->path().string());
  }
  ::_exit(0);
}

// One schedule's parties over one parent folder, checked as they go.
class Parties {
 public:
  explicit Parties(const fs::path& parent) : parent_(parent) {}
  ~Parties() {
    for (Party& p : parties_) {
      if (!p.ended) {
        ::kill(p.pid, SIGKILL);
        ::waitpid(p.pid, nullptr, 0);
      }
      ::close(p.go);
      ::close(p.report);
    }
  }
  Parties(const Parties&) = delete;
  Parties& operator=(const Parties&) = delete;

  void spawn(Role role) {
    int go[2], report[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(report[0]);
      party_main(role, parent_, go[0], report[1]);
    }
    ::close(go[0]);
    ::close(report[1]);
    Party p;
    p.role = role;
    p.pid = pid;
    p.go = go[1];
    p.report = report[0];
    parties_.push_back(p);
    next(static_cast<int>(parties_.size()) - 1);
  }

  const std::vector<Party>& parties() const { return parties_; }
  bool alive(int i) const { return !parties_[i].ended; }
  bool any_alive() const {
    for (const Party& p : parties_) {
      if (!p.ended) return true;
    }
    return false;
  }
  int steps() const { return steps_; }
  const std::string& trace() const { return trace_; }
  const std::vector<std::string>& faults() const { return faults_; }

  void go(int i) {
    Party& p = parties_[i];
    trace_ += name(i) + ": " + p.at + "\n";
    if (p.at == "clear") p.in_use = false;
    ++steps_;
    if (::write(p.go, "g", 1) != 1) {
      ended(i);
    } else {
      next(i);
    }
    check_folders_in_use();
  }
  void kill(int i) {
    Party& p = parties_[i];
    trace_ += name(i) + ": killed before " + p.at + "\n";
    ::kill(p.pid, SIGKILL);
    ::waitpid(p.pid, nullptr, 0);
    p.killed = true;
    p.in_use = false;
    p.ended = true;
    p.at.clear();
    check_folders_in_use();
  }

  void fault(const std::string& what) {
    if (faults_.size() < 3) faults_.push_back(what);
  }

 private:
  std::string name(int i) const {
    return std::string(1, static_cast<char>('A' + i)) + (parties_[i].role == Role::Maker ? "(maker)" : "(sweeper)");
  }

  // Reads the step party `i` waits at now.
  void next(int i) {
    Party& p = parties_[i];
    std::string line;
    for (;;) {
      pollfd ready{p.report, POLLIN, 0};
      if (::poll(&ready, 1, 20'000) <= 0) {
        fault(name(i) + " neither took a step nor ended in 20 s");
        ::kill(p.pid, SIGKILL);
        break;
      }
      char byte;
      if (::read(p.report, &byte, 1) != 1) break;
      if (byte == '\n') {
        p.at = line;
        if (line.starts_with("use ")) {
          p.folder = line.substr(4);
          p.in_use = true;
        }
        if (line.starts_with("failed")) fault(name(i) + " got no folder: " + line);
        return;
      }
      line += byte;
    }
    ended(i);
  }

  void ended(int i) {
    Party& p = parties_[i];
    int status = 0;
    ::waitpid(p.pid, &status, 0);
    if (!p.killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      fault(name(i) + " ended with status " + std::to_string(status));
    }
    p.ended = true;
    p.in_use = false;
    p.at.clear();
  }

  // A maker's folder in use still holds what it put there.
  void check_folders_in_use() {
    for (std::size_t i = 0; i < parties_.size(); ++i) {
      const Party& p = parties_[i];
      if (!p.in_use) continue;
      const fs::path file = fs::path(p.folder) / "metadata.db";
      std::error_code ec;
      if (!fs::is_regular_file(file, ec) || testing::read_file(file) != kContent) {
        fault(name(static_cast<int>(i)) + "'s folder " + p.folder + " lost its file while the maker used it");
      }
    }
  }

  fs::path parent_;
  std::vector<Party> parties_;
  std::vector<std::string> faults_;
  std::string trace_;
  int steps_ = 0;
};

// What a schedule's parent folder holds after the next sweep.
std::vector<std::string> left_after_a_sweep(const fs::path& parent) {
  sweep_private_folders(parent, kKind);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(parent)) left.push_back(entry.path().filename().string());
  return left;
}

// Who takes part: makers and sweepers, started in this order, and what the folder held before.
struct Cast {
  const char* name;
  std::vector<Role> roles;
  int preemptions;  // the bound of the walk over every order
  // A folder of the kind without a lock, as a maker killed before its lock or the last version
  // leaves one.
  bool unlocked_folder_before = false;
};

void PrintTo(const Cast& cast, std::ostream* os) { *os << cast.name; }

const Cast kCasts[] = {
    {"a_maker_and_a_sweeper", {Role::Maker, Role::Sweeper}, 2},
    {"a_sweeper_and_a_maker", {Role::Sweeper, Role::Maker}, 2},
    {"two_makers_and_a_sweeper", {Role::Maker, Role::Maker, Role::Sweeper}, 1},
    {"a_maker_and_two_sweepers", {Role::Maker, Role::Sweeper, Role::Sweeper}, 1},
    {"a_maker_and_a_sweeper_beside_an_unlocked_folder", {Role::Maker, Role::Sweeper}, 1, true},
};

// One step's choice: which party goes, or is killed where it waits.
struct Pick {
  int party;
  bool kill;
};

// Every schedule of `cast` with at most `preemptions` preemptions and `kills` parties killed: a
// depth-first walk over the choices, each schedule run afresh. Returns how many ran; the first
// fault found, with its schedule, in `first_fault`.
int every_schedule(const Cast& cast, int kills, std::string& first_fault) {
  std::vector<int> prefix;
  int runs = 0;
  for (;;) {
    testing::TempDir parent;
    if (cast.unlocked_folder_before) {
      const fs::path old = parent / "shelvix-meta-1-Ab3dEf";
      fs::create_directory(old);
      fs::permissions(old, fs::perms::owner_all, fs::perm_options::replace);
      testing::write_file(old / "metadata.db", "an ended maker's bytes");
    }
    std::vector<std::pair<int, int>> path;  // each step's options and the one taken
    {
      Parties run(parent.path());
      for (const Role role : cast.roles) run.spawn(role);
      int current = -1, preempted = 0, killed = 0;
      while (run.any_alive() && run.faults().empty()) {
        if (run.steps() > kMaxSteps) {
          run.fault("no end after " + std::to_string(kMaxSteps) + " steps");
          break;
        }
        const int n = static_cast<int>(run.parties().size());
        int by_default = current >= 0 && run.alive(current) ? current : -1;
        for (int i = 0; i < n && by_default < 0; ++i) {
          if (run.alive(i)) by_default = i;
        }
        std::vector<Pick> options{{by_default, false}};
        const bool preempts = current >= 0 && run.alive(current);
        for (int i = 0; i < n; ++i) {
          if (i != by_default && run.alive(i) && (!preempts || preempted < cast.preemptions)) options.push_back({i, false});
        }
        for (int i = 0; i < n && killed < kills; ++i) {
          if (run.alive(i)) options.push_back({i, true});
        }
        const std::size_t at = path.size();
        const int taken = at < prefix.size() && prefix[at] < static_cast<int>(options.size()) ? prefix[at] : 0;
        path.emplace_back(static_cast<int>(options.size()), taken);
        const Pick pick = options[taken];
        if (pick.kill) {
          ++killed;
          run.kill(pick.party);
        } else {
          if (preempts && pick.party != current) ++preempted;
          run.go(pick.party);
          current = pick.party;
        }
      }
      ++runs;
      std::string fault;
      for (const std::string& f : run.faults()) fault += f + "\n";
      if (fault.empty()) {
        const auto left = left_after_a_sweep(parent.path());
        for (const std::string& name : left) fault += "left after the next sweep: " + name + "\n";
      }
      if (!fault.empty()) {
        first_fault = fault + "schedule:\n" + run.trace();
        return runs;
      }
    }
    std::size_t s = path.size();
    while (s > 0 && path[s - 1].second + 1 >= path[s - 1].first) --s;
    if (s == 0) return runs;
    prefix.assign(s, 0);
    for (std::size_t k = 0; k + 1 < s; ++k) prefix[k] = path[k].second;
    prefix[s - 1] = path[s - 1].second + 1;
  }
}

class PrivateFolderSchedules : public ::testing::TestWithParam<Cast> {};

TEST_P(PrivateFolderSchedules, EveryOrderKeepsALiveMakersFolderAndTheNextSweepLeavesNothing) {
  std::string fault;
  const int runs = every_schedule(GetParam(), 0, fault);
  EXPECT_EQ(fault, "");
  EXPECT_GT(runs, 10);
  RecordProperty("schedules", runs);
}

TEST_P(PrivateFolderSchedules, APartyKilledBeforeAnyStepInAnyOrderLeavesNothingAfterTheNextSweep) {
  std::string fault;
  const int runs = every_schedule(GetParam(), 1, fault);
  EXPECT_EQ(fault, "");
  EXPECT_GT(runs, 200);
  RecordProperty("schedules", runs);
}

INSTANTIATE_TEST_SUITE_P(Casts, PrivateFolderSchedules, ::testing::ValuesIn(kCasts),
                         [](const auto& info) { return std::string(info.param.name); });

// What stands in the temporary folder under a name like the folders', and whether a sweep takes it.
struct Planted {
  const char* name;
  std::function<void(const fs::path& parent, const fs::path& elsewhere)> plant;
  bool removed;
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.name; }

// A folder as make() leaves it: 0700, holding `files`.
void folder(const fs::path& at, std::vector<std::string> files = {"metadata.db"}, fs::perms perms = fs::perms::owner_all) {
  fs::create_directory(at);
  for (const std::string& file : files) testing::write_file(at / file, "bytes");
  fs::permissions(at, perms, fs::perm_options::replace);
}

const Planted kPlanted[] = {
    {"a_folder_of_the_last_version", [](const fs::path& p, const fs::path&) {
       folder(p / "shelvix-meta-4242-aB3dEf", {"metadata.db", "metadata.db-journal"});
     }, true},
    {"an_empty_folder_of_a_maker_killed_before_its_lock", [](const fs::path& p, const fs::path&) {
       folder(p / "shelvix-meta-4242-aB3dEf", {});
     }, true},
    {"a_file", [](const fs::path& p, const fs::path&) { testing::write_file(p / "shelvix-meta-4242-aB3dEf", "mine"); },
     false},
    {"a_link_to_a_folder_like_ours", [](const fs::path& p, const fs::path& elsewhere) {
       folder(elsewhere / "target");
       fs::create_directory_symlink(elsewhere / "target", p / "shelvix-meta-4242-aB3dEf");
     }, false},
    {"a_folder_others_may_read", [](const fs::path& p, const fs::path&) {
       folder(p / "shelvix-meta-4242-aB3dEf", {"metadata.db"}, fs::perms::owner_all | fs::perms::group_read |
                                                                   fs::perms::group_exec | fs::perms::others_read |
                                                                   fs::perms::others_exec);
     }, false},
    {"a_folder_holding_a_file_of_another_name", [](const fs::path& p, const fs::path&) {
       folder(p / "shelvix-meta-4242-aB3dEf", {"metadata.db", "notes.txt"});
     }, false},
    {"a_folder_holding_a_folder", [](const fs::path& p, const fs::path&) {
       fs::create_directories(p / "shelvix-meta-4242-aB3dEf" / "metadata.db");
       fs::permissions(p / "shelvix-meta-4242-aB3dEf", fs::perms::owner_all, fs::perm_options::replace);
     }, false},
    {"a_folder_holding_a_link_named_as_a_copy", [](const fs::path& p, const fs::path& elsewhere) {
       testing::write_file(elsewhere / "notes.txt", "the user's");
       folder(p / "shelvix-meta-4242-aB3dEf", {});
       fs::permissions(p / "shelvix-meta-4242-aB3dEf", fs::perms::owner_all, fs::perm_options::replace);
       fs::create_symlink(elsewhere / "notes.txt", p / "shelvix-meta-4242-aB3dEf" / "metadata.db");
     }, false},
    {"a_name_without_a_pid", [](const fs::path& p, const fs::path&) { folder(p / "shelvix-meta-aB3dEf"); }, false},
    {"a_name_with_a_short_tail", [](const fs::path& p, const fs::path&) { folder(p / "shelvix-meta-4242-aB3dE"); },
     false},
    {"a_name_with_another_prefix", [](const fs::path& p, const fs::path&) { folder(p / "shelvix-metadata-4242-aB3dEf"); },
     false},
    {"a_name_with_a_dot", [](const fs::path& p, const fs::path&) { folder(p / "shelvix-meta-4242-aB3.Ef"); }, false},
};

// Everything below `root`, with each file's bytes and each link's target.
std::string everything_in(const fs::path& root) {
  std::string out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out += entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) {
      out += " -> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      out += ": " + testing::read_file(entry.path());
    }
    out += "\n";
  }
  return out;
}

class SweepOf : public ::testing::TestWithParam<Planted> {};

TEST_P(SweepOf, TakesOnlyAFolderMadeAsOursWithoutALock) {
  testing::TempDir parent, elsewhere;
  GetParam().plant(parent.path(), elsewhere.path());
  const std::string elsewhere_before = everything_in(elsewhere.path());
  const std::string before = everything_in(parent.path());
  sweep_private_folders(parent.path(), kKind);
  EXPECT_EQ(everything_in(parent.path()), GetParam().removed ? "" : before);
  EXPECT_EQ(everything_in(elsewhere.path()), elsewhere_before);
}

INSTANTIATE_TEST_SUITE_P(Table, SweepOf, ::testing::ValuesIn(kPlanted),
                         [](const auto& info) { return std::string(info.param.name); });

// A temporary folder full of other names costs the sweep one reading of the names: only a
// folder of the kind is opened.
TEST(PrivateFolderSweep, OpensOnlyTheFoldersOfTheKindAmongManyOtherNames) {
  testing::TempDir parent;
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    if (i % 2) {
      fs::create_directory(parent / ("shelvix-other-" + n + "-aB3dEf"));
    } else {
      testing::write_file(parent / ("file-" + n), "");
    }
  }
  folder(parent / "shelvix-meta-4242-aB3dEf");
  int opened = 0;
  set_private_folder_hook_for_tests([&](FolderStep s) { opened += s == FolderStep::SweepOpen; });
  sweep_private_folders(parent.path(), kKind);
  set_private_folder_hook_for_tests({});
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(fs::exists(parent / "shelvix-meta-4242-aB3dEf"));
}

TEST(PrivateFolderSweep, LeavesTheFolderOfALiveMakerInThisProcess) {
  testing::TempDir parent;
  auto made = PrivateFolder::make(parent.path(), kKind);
  ASSERT_TRUE(made.ok()) << std::strerror(made.error());
  testing::write_file(made->path() / "metadata.db", "in use");
  EXPECT_EQ((fs::status(made->path()).permissions() & fs::perms::all), fs::perms::owner_all);
  sweep_private_folders(parent.path(), kKind);
  EXPECT_EQ(testing::read_file(made->path() / "metadata.db"), "in use");
  const fs::path path = made->path();
  { auto gone = std::move(made); }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace shelvix
