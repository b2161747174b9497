// The SSH link against the lab's Dropbear devices, the server a real Kobo runs: logins, the
// device's own shell and users, and a listener that goes away under running sessions.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "kobo_lab.h"
#include "kobo_spare_lab.h"
#include "kobo_ssh_lab_support.h"
#include "kobo_test_print.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace shelvix {
namespace {

using testing::SshDaemon;

struct Device {
  std::string ip, password;
  fs::path log;
  std::string onboard_kib;  // the size of its /mnt/onboard, which tells the trees apart
};

struct DeviceCase {
  const char* name;
  std::optional<Device> (*find)();
};

const DeviceCase kDevices[] = {
    {"main_tree",
     []() -> std::optional<Device> {
       const auto lab = testing::kobo_lab();
       if (!lab) return std::nullopt;
       return Device{lab->dropbear_ip, lab->password, lab->dropbear_log, "65536"};
     }},
    {"spare_tree",
     []() -> std::optional<Device> {
       const auto lab = testing::kobo_spare_lab(SshDaemon::Dropbear);
       if (!lab) return std::nullopt;
       return Device{lab->ip, lab->password, lab->log, "24576"};
     }},
};

class DropbearKobo : public ::testing::TestWithParam<DeviceCase> {
 protected:
  void SetUp() override {
    LAB_OR_SKIP(found, GetParam().find());
    device_ = found;
  }
  std::size_t logins() const { return testing::password_logins(device_.log, SshDaemon::Dropbear); }

  testing::TempHome home_;
  testing::ScopedEnv no_agent_{"SSH_AUTH_SOCK", std::nullopt};
  Device device_;
};

TEST_P(DropbearKobo, PasswordLoginRunsCommandsInTheTreesShellAsItsRoot) {
  const std::size_t before = logins();
  EXPECT_EQ(testing::run_on_kobo(device_.ip, SshPassword{device_.password},
                                 {"cd /mnt/onboard", "echo $0 $(pwd)", "id -un",
                                  "df -Pk . | tail -n 1 | awk '{print $2}'", "false"}),
            (CommandOutput{"-sh /mnt/onboard\nroot\n" + device_.onboard_kib, 1}));
  EXPECT_EQ(logins(), before + 1);
}

TEST_P(DropbearKobo, WrongPasswordGives255) {
  const std::size_t before = logins();
  EXPECT_EQ(testing::run_on_kobo(device_.ip, SshPassword{"not-the-password"}, {"echo ok"}),
            (CommandOutput{"SSH auth failed for " + device_.ip + " (password rejected) — check Settings → Kobo.", 255}));
  EXPECT_EQ(logins(), before);
}

// A copy sends each chunk on a channel of its own and closes it: the server must get every
// channel back, or it stops opening new ones after its limit.
TEST_P(DropbearKobo, ManyCommandsWithInputOnOneConnection) {
  KoboLink link(device_.ip, SshPassword{device_.password});
  const std::size_t before = logins();
  const std::string input(300'000, 'k');
  for (int i = 0; i < 150; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(block_on(link.run_with_input(shell_code("wc -c"), input, 10)), (CommandOutput{"300000", 0}));
    if (i % 10 == 0) {
      ASSERT_EQ(block_on(link.run(shell_command("echo {}", i), 5)), (CommandOutput{std::to_string(i), 0}));
    }
  }
  EXPECT_EQ(logins(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Devices, DropbearKobo, ::testing::ValuesIn(kDevices),
                         [](const auto& info) { return std::string(info.param.name); });

// The copy tests cut a transfer by stopping the listener: the session in flight must go on.
TEST(DropbearSpareKobo, StopEndsTheListenerAndLeavesTheSessionsAlone) {
  testing::TempHome home;
  testing::ScopedEnv no_agent{"SSH_AUTH_SOCK", std::nullopt};
  LAB_OR_SKIP(lab, ::shelvix::testing::kobo_spare_lab(SshDaemon::Dropbear));
  const std::size_t before = lab.logins();
  std::optional<CommandOutput> running;
  std::thread session([&] { running = testing::run_on_kobo(lab.ip, SshPassword{lab.password}, {"sleep 1", "echo done"}); });
  for (int i = 0; i < 300 && lab.logins() == before; ++i) std::this_thread::sleep_for(10ms);
  const bool stopped = lab.control("stop");
  const CommandOutput refused = testing::run_on_kobo(lab.ip, SshPassword{lab.password}, {"echo ok"});
  session.join();
  ASSERT_TRUE(lab.control("start"));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(refused, (CommandOutput{"ssh connect failed: Connection refused", -1}));
  EXPECT_EQ(running, (CommandOutput{"done", 0}));
  EXPECT_EQ(testing::run_on_kobo(lab.ip, SshPassword{lab.password}, {"echo ok"}), (CommandOutput{"ok", 0}));
}

}  // namespace
}  // namespace shelvix
