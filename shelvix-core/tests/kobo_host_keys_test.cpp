// Trust on first use of device host keys, in the data folder's kobo_host_keys.txt.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>
#include <vector>

#include "db/data_dir.h"
#include "kobo/ssh/host_keys.h"
#include "bounded.h"
#include "temp_dir.h"

using namespace std::chrono_literals;

namespace shelvix {
namespace {

using testing::read_file;
using testing::TempHome;
using testing::write_file;

const DeviceHostKey kKey{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIKey1"};
const DeviceHostKey kOther{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIKey2"};

std::string refusal(const std::string& ip) {
  return "Kobo host key changed for " + ip +
         " — refusing to connect (if the device was reset, delete its line in kobo_host_keys.txt)";
}

class HostKeys : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return core_data_dir() / kHostKeysFileName; }
  TempHome home_;
};

TEST_F(HostKeys, FirstUseRemembersThenTheSameKeyPassesAndAnotherIsRefused) {
  EXPECT_EQ(verify_device_host_key("10.0.0.2", kKey), std::nullopt);
  EXPECT_EQ(read_file(file()), "10.0.0.2 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey1\n");
  EXPECT_EQ(verify_device_host_key("10.0.0.2", kKey), std::nullopt);
  EXPECT_EQ(verify_device_host_key("10.0.0.2", kOther), refusal("10.0.0.2"));
  EXPECT_EQ(verify_device_host_key("10.0.0.2", DeviceHostKey{"ssh-rsa", kKey.base64}), refusal("10.0.0.2"));
  EXPECT_EQ(read_file(file()), "10.0.0.2 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey1\n");
}

TEST_F(HostKeys, AddressesAreComparedAsExactTextAndTheFirstLineCounts) {
  write_file(file(),
             "# comment 10.0.0.2\n\n10.0.0.2 ssh-ed25519\n10.0.0.2 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey1\n"
             "10.0.0.2 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey2");
  EXPECT_EQ(verify_device_host_key("10.0.0.2", kKey), std::nullopt);
  EXPECT_EQ(verify_device_host_key("10.0.0.2", kOther), refusal("10.0.0.2"));
  EXPECT_EQ(verify_device_host_key("10.0.0.20", kOther), std::nullopt);
  // The line is added on a line of its own even when the file did not end with one.
  EXPECT_NE(read_file(file()).find("Key2\n10.0.0.20 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey2\n"), std::string::npos);
}

TEST_F(HostKeys, DeletingTheLineTrustsTheNewKey) {
  ASSERT_EQ(verify_device_host_key("10.0.0.2", kKey), std::nullopt);
  ASSERT_EQ(verify_device_host_key("10.0.0.3", kKey), std::nullopt);
  write_file(file(), "10.0.0.3 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey1\n");
  EXPECT_EQ(verify_device_host_key("10.0.0.2", kOther), std::nullopt);
  EXPECT_EQ(verify_device_host_key("10.0.0.2", kKey), refusal("10.0.0.2"));
}

TEST_F(HostKeys, AnUnreadableFileIsNeitherTrustedNorReplaced) {
  std::filesystem::create_directories(file());  // a folder where the file should be
  EXPECT_EQ(verify_device_host_key("10.0.0.2", kKey), std::nullopt);
  EXPECT_EQ(verify_device_host_key("10.0.0.2", kOther), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

// A FIFO there held the host-key lock, and with it every later connection, for good.
TEST_F(HostKeys, APlantedFifoOrLinkIsNeitherWaitedOnNorReplaced) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  auto verdict = testing::finishes_within(5000ms, [] { return verify_device_host_key("10.0.0.2", kKey); });
  ASSERT_TRUE(verdict) << "the check hung";
  EXPECT_EQ(*verdict, std::nullopt);
  EXPECT_TRUE(std::filesystem::is_fifo(file()));
  std::filesystem::remove(file());
  std::filesystem::create_symlink("/dev/zero", file());
  EXPECT_EQ(verify_device_host_key("10.0.0.2", kKey), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
}

TEST_F(HostKeys, ConcurrentFirstUsesWriteOneLinePerAddress) {
  std::vector<std::thread> threads;
  std::vector<std::optional<std::string>> verdicts(16);
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    threads.emplace_back([&, i] { verdicts[i] = verify_device_host_key("10.0.0.9", i % 2 ? kKey : kOther); });
  }
  for (auto& t : threads) t.join();
  const std::string text = read_file(file());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  const DeviceHostKey& kept = text.find("Key1") != std::string::npos ? kKey : kOther;
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    EXPECT_EQ(verdicts[i].has_value(), &(i % 2 ? kKey : kOther) != &kept) << i;
  }
}

}  // namespace
}  // namespace shelvix
