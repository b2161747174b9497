// The SSH link against the fake Kobo of the lab: logins of every kind, host keys, addresses
// that cannot be reached, devices that fall silent, and the command protocol on a real shell.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/sha256.h"
#include "db/data_dir.h"
#include "kobo/ssh/exit_marker.h"
#include "kobo/ssh/host_keys.h"
#include "kobo/ssh/ssh_keys.h"
#include "bounded.h"
#include "kobo_lab.h"
#include "kobo_spare_lab.h"
#include "kobo_ssh_lab_support.h"
#include "kobo_test_print.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace shelvix {
namespace {

using testing::KoboLab;
using testing::read_file;
using testing::ScopedEnv;
using testing::SshAgent;
using testing::TempHome;
using testing::write_file;
using testing::write_new_key;

std::string auth_failed(const std::string& ip, const std::string& detail) {
  return "SSH auth failed for " + ip + " (" + detail + ") — check Settings → Kobo.";
}

const SshLimits kShort{1500ms, 1500ms};

// Prepares the home folder and the agent of a login; gives the request's credentials.
using Preparation = std::function<SshAuth(const KoboLab&, const fs::path& home, std::optional<SshAgent>& agent)>;

class KoboSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    LAB_OR_SKIP(lab, ::shelvix::testing::kobo_lab());
    lab_ = lab;
  }
  SshAuth prepare(const Preparation& preparation) {
    SshAuth auth = preparation(lab_, home_.path(), agent_);
    if (agent_) agent_env_.emplace("SSH_AUTH_SOCK", agent_->socket().string());
    return auth;
  }
  SshAuth password() const { return SshPassword{lab_.password}; }
  SshAuth no_credentials() const { return SshKeyFile{default_ssh_key_path()}; }
  fs::path ssh_dir() const { return home_.path() / ".ssh"; }

  TempHome home_;
  ScopedEnv no_agent_{"SSH_AUTH_SOCK", std::nullopt};
  KoboLab lab_;
  std::optional<SshAgent> agent_;
  std::optional<ScopedEnv> agent_env_;
};

// --- Logins that succeed -------------------------------------------------------------------

struct LoginCase {
  const char* name;
  Preparation prepare;
};

const LoginCase kLogins[] = {
    {"password", [](const KoboLab& lab, const fs::path&, auto&) -> SshAuth { return SshPassword{lab.password}; }},
    {"ed25519_key_file", [](const KoboLab& lab, const fs::path&, auto&) -> SshAuth { return SshKeyFile{lab.key_ed25519}; }},
    {"rsa_key_file_signs_with_sha2", [](const KoboLab& lab, const fs::path&, auto&) -> SshAuth { return SshKeyFile{lab.key_rsa}; }},
    {"default_key_file",
     [](const KoboLab& lab, const fs::path& home, auto&) -> SshAuth {
       fs::create_directories(home / ".ssh");
       fs::copy_file(lab.key_rsa, home / ".ssh/id_rsa");
       return SshKeyFile{default_ssh_key_path()};  // id_ed25519 is missing; id_rsa comes last
     }},
    {"agent_after_a_wrong_password",
     [](const KoboLab& lab, const fs::path& home, auto& agent) -> SshAuth {
       agent.emplace(home);
       agent->add(lab.key_stranger);
       agent->add(lab.key_rsa);
       return SshPassword{"wrong"};
     }},
};

class KoboLogin : public KoboSsh, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(KoboLogin, RunsACommand) {
  EXPECT_EQ(testing::run_on_kobo(lab_.ip, prepare(GetParam().prepare), {"echo ok"}), (CommandOutput{"ok", 0}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, KoboLogin, ::testing::ValuesIn(kLogins),
                         [](const auto& info) { return std::string(info.param.name); });

// --- IdentityFile entries of ~/.ssh/config ----------------------------------------------------

struct ConfigLoginCase {
  const char* name;
  const char* config;  // KEY stands for the authorized key's path
  bool logs_in;
};

const ConfigLoginCase kConfigLogins[] = {
    {"before_any_host", "IdentityFile KEY\n", true},
    {"host_wildcard", "Host 127.0.0.*\n  IdentityFile KEY\n", true},
    {"host_question_mark", "host 127.0.0.?\n  identityfile=KEY\n", true},
    {"excluded_by_negation", "Host 127.0.0.* !127.0.0.1\n  IdentityFile KEY\n", false},
    {"other_host", "Host 10.*\n  IdentityFile KEY\n", false},
    {"inside_match", "Match all\n  IdentityFile KEY\n", false},
    {"tilde_expanded_and_quoted", "Host *\n  IdentityFile \"~/my keys/kobo\"\n", true},
};

class KoboConfigLogin : public KoboSsh, public ::testing::WithParamInterface<ConfigLoginCase> {};

TEST_P(KoboConfigLogin, UsesTheEntriesForTheDevice) {
  const fs::path key = home_.path() / "my keys/kobo";
  fs::create_directories(key.parent_path());
  fs::copy_file(lab_.key_ed25519, key);
  std::string config = GetParam().config;
  if (auto at = config.find("KEY"); at != std::string::npos) config.replace(at, 3, key.string());
  write_file(ssh_dir() / "config", config);

  const CommandOutput out = testing::run_on_kobo(lab_.ip, no_credentials(), {"echo ok"});
  if (GetParam().logs_in) {
    EXPECT_EQ(out, (CommandOutput{"ok", 0}));
  } else {
    EXPECT_EQ(out, (CommandOutput{auth_failed(lab_.ip, "id_ed25519 unreadable"), 255}));
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, KoboConfigLogin, ::testing::ValuesIn(kConfigLogins),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Logins that fail, and what their text says ----------------------------------------------

struct FailedLoginCase {
  const char* name;
  Preparation prepare;
  const char* detail;
};

const FailedLoginCase kFailedLogins[] = {
    {"wrong_password", [](const KoboLab&, const fs::path&, auto&) -> SshAuth { return SshPassword{"not-the-password"}; },
     "password rejected"},
    {"no_credentials_and_no_default_key",
     [](const KoboLab&, const fs::path&, auto&) -> SshAuth { return SshKeyFile{default_ssh_key_path()}; },
     "id_ed25519 unreadable"},
    {"key_behind_a_pass_phrase",
     [](const KoboLab& lab, const fs::path&, auto&) -> SshAuth { return SshKeyFile{lab.key_locked}; },
     "locked unreadable"},
    {"two_default_keys_refused",
     [](const KoboLab&, const fs::path& home, auto&) -> SshAuth {
       write_new_key(home / ".ssh/id_ed25519");
       write_new_key(home / ".ssh/id_rsa", true);
       return SshKeyFile{default_ssh_key_path()};  // offered once although named twice
     },
     "keys tried: id_ed25519, id_rsa"},
    {"agent_identities_refused",
     [](const KoboLab& lab, const fs::path& home, auto& agent) -> SshAuth {
       agent.emplace(home);
       agent->add(lab.key_stranger);
       write_new_key(home / "k2");
       agent->add(home / "k2");
       return SshPassword{"wrong"};
     },
     "password rejected; agent: 2 refused"},
    {"agent_beyond_the_budget",
     [](const KoboLab&, const fs::path& home, auto& agent) -> SshAuth {
       agent.emplace(home);
       for (int i = 0; i < 6; ++i) {
         write_new_key(home / ("agent" + std::to_string(i)));
         agent->add(home / ("agent" + std::to_string(i)));
       }
       write_new_key(home / ".ssh/id_rsa");
       return SshPassword{"wrong"};
     },
     "password rejected; agent: 4 refused; stopped: attempt budget spent"},
    {"budget_spent_in_config_keys",
     [](const KoboLab&, const fs::path& home, auto&) -> SshAuth {
       std::string config;
       for (int i = 1; i <= 5; ++i) {
         write_new_key(home / ("k" + std::to_string(i)));
         config += "IdentityFile ~/k" + std::to_string(i) + "\n";
       }
       write_file(home / ".ssh/config", config);
       write_new_key(home / ".ssh/id_rsa");
       return SshPassword{"wrong"};
     },
     "password rejected; stopped: attempt budget spent; stopped: attempt budget spent; keys tried: k1, k2, k3, k4"},
};

class KoboFailedLogin : public KoboSsh, public ::testing::WithParamInterface<FailedLoginCase> {};

TEST_P(KoboFailedLogin, SaysWhatWasTried) {
  const CommandOutput out = testing::run_on_kobo(lab_.ip, prepare(GetParam().prepare), {"echo ok"});
  EXPECT_EQ(out, (CommandOutput{auth_failed(lab_.ip, GetParam().detail), 255}));
  EXPECT_EQ(out.output.find(lab_.password), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Details, KoboFailedLogin, ::testing::ValuesIn(kFailedLogins),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KoboSsh, WrongPasswordNeverShowsThePassword) {
  const std::string secret = "s3cr3t-Kobo-pw";
  const CommandOutput out = testing::run_on_kobo(lab_.ip, SshPassword{secret}, {"echo ok"});
  EXPECT_EQ(out, (CommandOutput{auth_failed(lab_.ip, "password rejected"), 255}));
  EXPECT_EQ(read_file(lab_.sshd_log).find(secret), std::string::npos);
}

// --- Host keys -----------------------------------------------------------------------------

// The sshd log lines of the connection that the log says came in on `on_ip` most recently.
std::vector<std::string> last_connection_log(const fs::path& log, const std::string& on_ip) {
  std::ifstream in(log);
  std::string line, port;
  std::vector<std::string> lines;
  const std::string on = " on " + on_ip + " port 22";
  while (std::getline(in, line)) {
    if (line.rfind("Connection from ", 0) == 0 && line.find(on) != std::string::npos) {
      const auto p = line.find(" port ") + 6;
      port = " port " + line.substr(p, line.find(' ', p) - p);
      lines.clear();
    } else if (!port.empty() && line.find(port + " ") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST_F(KoboSsh, HostKeyRememberedOnFirstUseThenAChangedKeyIsRefusedBeforeAnyCredential) {
  const fs::path keys = core_data_dir() / kHostKeysFileName;
  ASSERT_EQ(testing::run_on_kobo(lab_.alone_ip, password(), {"echo ok"}), (CommandOutput{"ok", 0}));
  const std::string remembered = read_file(keys);
  EXPECT_EQ(remembered.rfind(lab_.alone_ip + " ssh-ed25519 AAAA", 0), 0u);
  EXPECT_EQ(std::count(remembered.begin(), remembered.end(), '\n'), 1);
  ASSERT_EQ(testing::run_on_kobo(lab_.alone_ip, password(), {"echo ok"}), (CommandOutput{"ok", 0}));
  EXPECT_EQ(read_file(keys), remembered);

  // Another device answering at this address, as far as the file can tell.
  write_file(keys, lab_.alone_ip + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGhxPUDeKgwGMVH6CpmKHKWMsPTVH7aiZ3nqfrmiO1NU\n");
  EXPECT_EQ(testing::run_on_kobo(lab_.alone_ip, password(), {"echo ok"}),
            (CommandOutput{"ssh connect failed: Kobo host key changed for " + lab_.alone_ip +
                               " — refusing to connect (if the device was reset, delete its line in kobo_host_keys.txt)",
                           -1}));
  std::vector<std::string> log;
  for (int i = 0; i < 100 && log.empty(); ++i) {  // sshd logs the closed connection a moment later
    std::this_thread::sleep_for(20ms);
    log = last_connection_log(lab_.sshd_log, lab_.alone_ip);
  }
  ASSERT_FALSE(log.empty());
  for (const auto& line : log) {
    EXPECT_EQ(line.find("for root"), std::string::npos) << line;
    EXPECT_EQ(line.find("authenticating"), std::string::npos) << line;
  }

  write_file(keys, "");
  EXPECT_EQ(testing::run_on_kobo(lab_.alone_ip, password(), {"echo ok"}), (CommandOutput{"ok", 0}));
  EXPECT_EQ(read_file(keys), remembered);
}

// Something in the file's place that cannot be read as it: trusting the device then would
// turn pinning off, so the connection ends before the login. These run beside other tests on
// the shared address, so the proof is a key of the test's own that sshd never hears of.
struct UnusableKeysCase {
  const char* name;
  void (*plant)(const fs::path& keys);
  const char* reason;
};

const UnusableKeysCase kUnusableKeys[] = {
    {"fifo", [](const fs::path& keys) { ASSERT_EQ(::mkfifo(keys.c_str(), 0600), 0); }, "not a regular file"},
    {"folder", [](const fs::path& keys) { fs::create_directories(keys); }, "Is a directory"},
};

class KoboUnusableHostKeys : public KoboSsh, public ::testing::WithParamInterface<UnusableKeysCase> {};

TEST_P(KoboUnusableHostKeys, RefuseTheConnectionBeforeAnyCredential) {
  const fs::path keys = core_data_dir() / kHostKeysFileName;
  const std::string fingerprint = write_new_key(home_.path() / "offered");
  GetParam().plant(keys);
  EXPECT_EQ(testing::run_on_kobo(lab_.ip, SshKeyFile{home_.path() / "offered"}, {"echo ok"}),
            (CommandOutput{"ssh connect failed: cannot read the Kobo host key file " + keys.string() + " (" +
                               GetParam().reason + ") — refusing to connect",
                           -1}));
  // sshd logs an offered key before it answers, so a login would have left it there by now.
  EXPECT_EQ(read_file(lab_.sshd_log).find(fingerprint), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(InTheFilesPlace, KoboUnusableHostKeys, ::testing::ValuesIn(kUnusableKeys),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Addresses -----------------------------------------------------------------------------

struct AddressCase {
  const char* name;
  const char* ip;
};

const AddressCase kBadAddresses[] = {
    {"with_port", "127.0.0.1:22"}, {"host_name", "kobo.local"},      {"leading_blank", " 127.0.0.1"},
    {"trailing_blank", "127.0.0.1 "}, {"ipv6_without_brackets", "::1"}, {"leading_zero", "127.0.0.01"},
    {"empty", ""},
};

class KoboBadAddress : public KoboSsh, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(KoboBadAddress, IsRefusedWithoutTouchingTheNetworkOrTheCounters) {
  const std::string marker_before = next_exit_marker();
  const SshPhaseTimes before = ssh_phase_times();
  EXPECT_EQ(testing::run_on_kobo(GetParam().ip, password(), {"echo ok"}),
            (CommandOutput{std::string("bad kobo ip: ") + GetParam().ip, -1}));
  const SshPhaseTimes after = ssh_phase_times();
  EXPECT_EQ(std::tie(after.conn_ms, after.auth_ms, after.xfer_ms), std::tie(before.conn_ms, before.auth_ms, before.xfer_ms));
  // No marker was taken: the next one follows the one taken before the call.
  const auto number = [](const std::string& m) { return std::stoull(m.substr(m.rfind('_') + 1)); };
  EXPECT_EQ(number(next_exit_marker()), number(marker_before) + 1);
  EXPECT_FALSE(fs::exists(core_data_dir() / kHostKeysFileName));
}

INSTANTIATE_TEST_SUITE_P(Addresses, KoboBadAddress, ::testing::ValuesIn(kBadAddresses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KoboSsh, Ipv6InBracketsIsAnAddress) {
  const CommandOutput out = testing::run_on_kobo("[::1]", password(), {"echo ok"});
  EXPECT_EQ(out.code, -1);
  EXPECT_EQ(out.output.rfind("ssh connect failed: ", 0), 0u) << out.output;
}

TEST_F(KoboSsh, RefusedConnectionFailsAtOnce) {
  const auto start = MonoClock::now();
  EXPECT_EQ(testing::run_on_kobo(lab_.refused_ip, password(), {"echo ok"}, ssh_limits(30)),
            (CommandOutput{"ssh connect failed: Connection refused", -1}));
  // Not tried again until the 30 s limit: under any load a refusal comes back well before it.
  EXPECT_LT(MonoClock::now() - start, 15s);
}

TEST_F(KoboSsh, SilentDeviceTimesOutAtTheSetupDeadlineAndCountsNothing) {
  const SshPhaseTimes before = ssh_phase_times();
  const auto start = MonoClock::now();
  EXPECT_EQ(testing::run_on_kobo(lab_.silent_ip, password(), {"echo ok"}, {700ms, 60s}),
            (CommandOutput{"ssh connect timed out", -1}));
  const auto took = MonoClock::now() - start;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 30s);  // the setup's deadline ended it, not the command's 60 s
  const SshPhaseTimes after = ssh_phase_times();
  EXPECT_EQ(std::tie(after.conn_ms, after.auth_ms, after.xfer_ms), std::tie(before.conn_ms, before.auth_ms, before.xfer_ms));
}

long thread_count() {
  long n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST_F(KoboSsh, StalledCallsHoldNoRuntimeWorkerAndLeaveNoThreadBehind) {
  (void)testing::run_on_kobo("not an address", password(), {});  // the runtime's threads exist now
  const long threads = thread_count();
  const auto start = MonoClock::now();
  std::vector<std::thread> callers;
  std::vector<CommandOutput> outs(8);
  std::atomic<int> ended{0};
  for (std::size_t i = 0; i < outs.size(); ++i) {
    callers.emplace_back([&, i] {
      outs[i] = testing::run_on_kobo(lab_.silent_ip, password(), {}, {3s, 60s});
      ++ended;
    });
  }
  // While they stall, the runtime still serves others.
  EXPECT_EQ(testing::run_on_kobo(lab_.refused_ip, password(), {}).code, -1);
  EXPECT_EQ(ended, 0);
  for (auto& c : callers) c.join();
  EXPECT_LT(MonoClock::now() - start, 12s);  // side by side, not one after another (24 s)
  for (const auto& out : outs) EXPECT_EQ(out, (CommandOutput{"ssh connect timed out", -1}));
  for (int i = 0; i < 100 && thread_count() != threads; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(thread_count(), threads);
}

TEST_F(KoboSsh, AgentThatNeverAnswersEndsAtTheSetupDeadline) {
  const fs::path path = home_.path() / "mute-agent.sock";
  const int mute = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(mute, 4), 0);  // connections wait in the backlog, never answered
  ScopedEnv agent("SSH_AUTH_SOCK", path.string());
  const auto start = MonoClock::now();
  EXPECT_EQ(testing::run_on_kobo(lab_.ip, SshPassword{"wrong"}, {"echo ok"}, {1s, 60s}),
            (CommandOutput{"ssh connect timed out", -1}));
  EXPECT_LT(MonoClock::now() - start, 30s);  // the setup's deadline ended it, not the command's 60 s
  ::close(mute);
}

// --- A device that falls silent after the key exchange ---------------------------------------

struct StallCase {
  const char* name;
  const char* relay_ip;  // one address per row: the rows run side by side
  int bursts;
  bool login_done;  // the device's log shows the login accepted
};

const StallCase kStalls[] = {
    {"during_login", "127.0.0.55", 1, false},
    {"before_the_channel", "127.0.0.6", 3, true},
};

class KoboStall : public KoboSsh, public ::testing::WithParamInterface<StallCase> {};

TEST_P(KoboStall, EndsAtTheSetupDeadline) {
  testing::SilencingRelay relay(GetParam().relay_ip, lab_.ip, GetParam().bursts);
  const auto start = MonoClock::now();
  EXPECT_EQ(testing::run_on_kobo(GetParam().relay_ip, password(), {"echo ok"}, {1s, 60s}),
            (CommandOutput{"ssh connect timed out", -1}));
  const auto took = MonoClock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 30s);  // the setup's deadline ended it, not the command's 60 s
  const std::string accepted = "Accepted password for root from 127.0.0.1 port " +
                               std::to_string(relay.device_side_port()) + " ";
  EXPECT_EQ(read_file(lab_.sshd_log).find(accepted) != std::string::npos, GetParam().login_done) << read_file(lab_.sshd_log);
}

INSTANTIATE_TEST_SUITE_P(Steps, KoboStall, ::testing::ValuesIn(kStalls),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Commands in the device's shell ----------------------------------------------------------

struct CommandCase {
  const char* name;
  std::vector<std::string> commands;
  CommandOutput expected;
};

const CommandCase kCommands[] = {
    {"echo", {"echo ok"}, {"ok", 0}},
    {"no_commands", {}, {"", 0}},
    {"empty_command", {""}, {"", 0}},
    {"no_final_newline", {"printf abc"}, {"abc", 0}},
    {"last_status_counts_failure", {"true", "false"}, {"", 1}},
    {"last_status_counts_success", {"false", "true"}, {"", 0}},
    {"exit_status_127", {"no-such-command-here"}, {"", 127}},
    {"crlf_and_cr", {"printf 'a\\r\\nb\\rc\\r\\n'"}, {"a\nb\nc", 0}},
    {"inner_white_space_kept", {"printf '  a \\n\\n b  \\n'"}, {"a \n\n b", 0}},
    {"stderr_not_collected", {"ls /no/such/folder"}, {"", 1}},
    {"stderr_redirected", {"ls /no/such/folder 2>&1 | grep -c such"}, {"1", 0}},
    {"several_commands_one_shell", {"cd /tmp", "X=5", "echo $X $(pwd)"}, {"5 /tmp", 0}},
    {"here_document", {"cat <<'EOF'\nline $1\nEOF"}, {"line $1", 0}},
    {"output_after_the_marker_dropped", {"(sleep 0.3; echo late) &", "echo now"}, {"now", 0}},
    {"login_shell", {"echo $0"}, {"-sh", 0}},
};

class KoboCommands : public KoboSsh, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(KoboCommands, Output) {
  EXPECT_EQ(testing::run_on_kobo(lab_.ip, password(), GetParam().commands), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Shell, KoboCommands, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KoboSsh, PrintedMarkerTextDoesNotEndTheCommands) {
  // The call takes the marker after the one taken here.
  const std::string taken = next_exit_marker();
  const std::string next = taken.substr(0, taken.rfind('_') + 1) +
                           std::to_string(std::stoull(taken.substr(taken.rfind('_') + 1)) + 1);
  EXPECT_EQ(testing::run_on_kobo(lab_.ip, password(), {"echo '" + next + ":$?'", "false"}),
            (CommandOutput{next + ":$?", 1}));
}

TEST_F(KoboSsh, LargeInputAndOutputPassTheWindows) {
  std::string body;
  for (int i = 0; i < 60000; ++i) body += "line " + std::to_string(i) + " of the input\n";
  const CommandOutput out = testing::run_on_kobo(
      lab_.ip, password(),
      {"cat >/tmp/big <<'EOF'\n" + body + "EOF", "wc -c </tmp/big", "yes error | head -c 3000000 >&2", "seq 1 300000 | tail -n 1",
       "seq 1 200000 | wc -l"});
  EXPECT_EQ(out, (CommandOutput{std::to_string(body.size()) + "\n300000\n200000", 0}));
  const CommandOutput listing = testing::run_on_kobo(lab_.ip, password(), {"seq 1 200000"});
  ASSERT_EQ(listing.code, 0);
  EXPECT_EQ(std::count(listing.output.begin(), listing.output.end(), '\n'), 199999);
  EXPECT_EQ(listing.output.substr(listing.output.size() - 7), "\n200000");
}

TEST_F(KoboSsh, CommandPastItsDeadlineGives124WithWhatItPrinted) {
  const auto start = MonoClock::now();
  EXPECT_EQ(testing::run_on_kobo(lab_.ip, password(), {"printf 'partial\\r\\n'; sleep 30"}, {5s, 600ms}),
            (CommandOutput{"partial\n(timed out)", 124}));
  const auto took = MonoClock::now() - start;
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 20s);  // ended at its deadline, not with the command
  EXPECT_EQ(testing::run_on_kobo(lab_.ip, password(), {"sleep 5"}, {5s, 300ms}), (CommandOutput{"\n(timed out)", 124}));
}

// The wait for the socket returned as soon as anything arrived, and the deadline was never
// looked at between waits: a device that kept printing kept the call for good.
TEST_F(KoboSsh, OutputThatKeepsComingStillEndsAtTheDeadline) {
  const auto start = MonoClock::now();
  auto out = testing::finishes_within(20s, [&] {
    return testing::run_on_kobo(lab_.ip, password(), {"yes tick"}, {5s, 300ms});
  });
  ASSERT_TRUE(out) << "the deadline did not hold";
  EXPECT_EQ(out->code, 124);
  EXPECT_TRUE(out->output.starts_with("tick\ntick\n")) << out->output.substr(0, 100);
  EXPECT_TRUE(out->output.ends_with("\n(timed out)"));
  EXPECT_LT(out->output.size(), kMaxCommandOutputBytes);
  EXPECT_LT(MonoClock::now() - start, 10s);
}

// An endless output was collected until the memory ran out.
TEST_F(KoboSsh, OutputPastItsCapEndsTheCommandAndIsDropped) {
  auto out = testing::finishes_within(120s, [&] { return testing::run_on_kobo(lab_.ip, password(), {"yes"}, {5s, 100s}); });
  ASSERT_TRUE(out) << "the output was never cut";
  EXPECT_EQ(*out, (CommandOutput{"command output over 64 MiB: stopped", kExitLinkFailed}));
  // Just under the cap passes whole.
  const std::uint64_t under = kMaxCommandOutputBytes - 1000;
  const CommandOutput big = testing::run_on_kobo(lab_.ip, password(), {"yes | head -c " + std::to_string(under)}, {5s, 100s});
  EXPECT_EQ(big.code, 0);
  EXPECT_EQ(big.output.size(), under - 1);  // the last line feed is trimmed
}

// A shell that ends (an "exit", or killed) ends its step at once, said as what it is: it used to
// wait out the step's deadline and then read as a device that stopped answering.
TEST_F(KoboSsh, ShellThatEndsEndsTheStepAtOnce) {
  for (const char* end : {"exit 3", "kill -KILL $$"}) {
    SCOPED_TRACE(end);
    const auto start = MonoClock::now();
    EXPECT_EQ(testing::run_on_kobo(lab_.ip, password(), {"echo before", end}, {5s, 20s}),
              (CommandOutput{"before", kExitShellEnded}));
    EXPECT_LT(MonoClock::now() - start, 5s);
  }
}

// A link that breaks while the shell runs a step is a broken link, said at once: not a shell
// that ended, nor a step that ran out of time.
TEST_F(KoboSsh, LinkThatBreaksInAShellStepFailsAtOnce) {
  auto relay = std::make_unique<testing::LinkRelay>("127.0.0.105", lab_.ip, testing::LinkRelay::Shape{});
  KoboLink link("127.0.0.105", password());
  ASSERT_EQ(block_on(link.run("echo up", 5)), (CommandOutput{"up", 0}));
  std::optional<CommandOutput> out;
  std::thread step([&] { out = block_on(link.run("sleep 10", 20)); });
  std::this_thread::sleep_for(500ms);
  const auto broken_at = MonoClock::now();
  relay.reset();
  step.join();
  EXPECT_LT(MonoClock::now() - broken_at, 5s);
  EXPECT_EQ(out->code, kExitLinkFailed) << out->output;
}

// --- Several steps on one connection ---------------------------------------------------------

// The shell's own process id and its parent (the device's session process) tell the connection.
std::string shell_and_session(KoboLink& link) { return block_on(link.run("echo $$ $PPID", 5)).output; }

TEST_F(KoboSsh, StepsOfOneLinkShareOneConnectionUntilOneTimesOut) {
  KoboLink link(lab_.ip, password());
  const std::string first = shell_and_session(link);
  ASSERT_EQ(block_on(link.run("X=kept", 5)), (CommandOutput{"", 0}));
  EXPECT_EQ(block_on(link.run("echo $$ $PPID $X", 5)).output, first + " kept");
  // A command of its own runs under the same session.
  const std::string session = first.substr(first.find(' ') + 1);
  EXPECT_EQ(block_on(link.run_with_input(shell_code("echo $PPID"), "", 5)), (CommandOutput{session, 0}));
  EXPECT_EQ(block_on(link.run("false", 5)), (CommandOutput{"", 1}));
  EXPECT_EQ(shell_and_session(link), first);

  // A step that timed out leaves its shell busy: the next step connects again.
  EXPECT_EQ(block_on(link.run(std::vector<ShellCommand>{shell_code("sleep 5")}, SshLimits{5s, 300ms})).code,
            kExitTimedOut);
  const std::string again = shell_and_session(link);
  EXPECT_NE(again, first);
  EXPECT_NE(again.substr(again.find(' ') + 1), session);
}

TEST_F(KoboSsh, InputReachesItsCommandByteForByte) {
  KoboLink link(lab_.ip, password());
  // Every byte value, line ends of both kinds and the marker's own text among them.
  const std::string tail("\r\n\0echo KOBO_EXIT_1_2:0\n\0", 26);
  const std::string bytes = testing::noise_bytes(5u << 20, 21) + tail;
  const CommandOutput out =
      block_on(link.run_with_input(shell_code("f=/tmp/input-test.$$; cat > $f; wc -c < $f; sha256sum < $f; rm -f $f"),
                                   bytes, 30));
  EXPECT_EQ(out, (CommandOutput{std::to_string(bytes.size()) + "\n" + sha256_hex(bytes) + "  -", 0}));
  EXPECT_EQ(block_on(link.run_with_input(shell_code("cat"), "", 5)), (CommandOutput{"", 0}));
}

// Bytes a command leaves unread must never reach a shell that reads commands: book bytes that
// look like commands would run as root on the device.
TEST_F(KoboSsh, InputThatItsCommandLeavesUnreadNeverRuns) {
  KoboLink link(lab_.ip, password());
  const std::string planted = "/tmp/ran-from-input." + std::to_string(::getpid());
  std::string input = "abc\ntouch " + planted + "\n";
  for (int i = 0; i < 20000; ++i) input += "touch " + planted + "\n";
  EXPECT_EQ(block_on(link.run_with_input(shell_code("head -c 3; echo"), input, 10)), (CommandOutput{"abc", 0}));
  EXPECT_EQ(block_on(link.run_with_input(shell_code("exit 3"), input, 10)).code, kExitLinkFailed);
  EXPECT_EQ(block_on(link.run(shell_command("[ -e {} ] && echo ran || echo clean", planted), 5)),
            (CommandOutput{"clean", 0}));
}

TEST_F(KoboSsh, CommandWithInputPastItsDeadlineGives124) {
  KoboLink link(lab_.ip, password());
  const auto start = MonoClock::now();
  // 0 s gives the command 10 s; it reads nothing and sleeps longer.
  const CommandOutput out =
      block_on(link.run_with_input(shell_code("echo waiting; sleep 30"), std::string(4u << 20, 'x'), 0));
  EXPECT_EQ(out, (CommandOutput{"waiting\n(timed out)", kExitTimedOut}));
  EXPECT_LT(MonoClock::now() - start, 15s);
  EXPECT_EQ(block_on(link.run("echo fine", 5)), (CommandOutput{"fine", 0}));
}

TEST_F(KoboSsh, PhaseTimesGrowByConnectedCallsOnly) {
  SshPhaseTimes before = ssh_phase_times();
  ASSERT_EQ(testing::run_on_kobo(lab_.ip, password(), {"sleep 0.3"}).code, 0);
  SshPhaseTimes after = ssh_phase_times();
  EXPECT_GE(after.xfer_ms - before.xfer_ms, 300u);
  EXPECT_GE(after.conn_ms, before.conn_ms);

  before = after;
  ASSERT_EQ(testing::run_on_kobo(lab_.ip, SshPassword{"wrong"}, {"sleep 0.3"}).code, 255);
  after = ssh_phase_times();
  EXPECT_EQ(after.xfer_ms, before.xfer_ms);

  reset_ssh_phase_times();
  after = ssh_phase_times();
  EXPECT_EQ(std::tie(after.conn_ms, after.auth_ms, after.xfer_ms), std::make_tuple(0u, 0u, 0u));
}

}  // namespace
}  // namespace shelvix
