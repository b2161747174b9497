// Trust on first use of device host keys, in the data folder's kobo_host_keys.txt.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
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

// Drives verify_device_host_key through its two outputs: the returned optional, where nullopt
// means the key is accepted and a string is the full refusal message, and the text left in the
// host key file. Tests plant or pre-fill that file, call the check with one of the two keys below,
// then compare verdict and file contents. The keys share a type and differ only in their last
// character, so a mismatch must come from the key text itself. Later cases replace the file with
// unusable objects, links and foreign encodings, and finally race threads and processes against
// it.
const DeviceHostKey kKey{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIKey1"};
const DeviceHostKey kOther{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIKey2"};

// The message is compared whole, so a change of wording in the check must be made here too.
std::string refusal(const std::string& ip) {
  return "Kobo host key changed for " + ip +
         " — refusing to connect (if the device was reset, delete its line in kobo_host_keys.txt)";
}

// GoogleTest builds a new fixture for each test, so home_ is new each time and no pin carries over
// from one test to the next.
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
  // The key text matches the pinned one but the type does not, which must still be refused: both
  // fields belong to the pin.
  EXPECT_EQ(verify_device_host_key("10.0.0.2", DeviceHostKey{"ssh-rsa", kKey.base64}), refusal("10.0.0.2"));
  EXPECT_EQ(read_file(file()), "10.0.0.2 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey1\n");
}

TEST_F(HostKeys, AddressesAreComparedAsExactTextAndTheFirstLineCounts) {
  // The comment, the blank line and the line lacking a key must all be passed over, leaving Key1
  // as the first complete entry for 10.0.0.2. The later Key2 line must not count, and it
  // deliberately lacks a final newline.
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

// Whatever stands in the file's place that is not a readable regular file turns pinning off
// if read as no entries: every such file refuses, names itself, and stays as it was. A FIFO
// must not hold the host-key lock, and with it every later connection.
struct UnusableCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture; anything they need
  // arrives as file or home. An ASSERT failing inside one returns from that lambda only, not from
  // the test body.
  void (*plant)(const std::filesystem::path& file, const std::filesystem::path& home);
  const char* reason;
};

const UnusableCase kUnusable[] = {
    {"fifo", [](const auto& file, const auto&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
    {"folder", [](const auto& file, const auto&) { std::filesystem::create_directories(file); }, "Is a directory"},
    {"link_to_a_device", [](const auto& file, const auto&) { std::filesystem::create_symlink("/dev/zero", file); },
     "not a regular file"},
    {"link_to_a_fifo",
     [](const auto& file, const auto& home) {
       ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);
       std::filesystem::create_symlink(home / "fifo", file);
     },
     "not a regular file"},
    {"link_to_a_folder", [](const auto& file, const auto& home) { std::filesystem::create_symlink(home, file); },
     "Is a directory"},
    {"link_to_a_missing_file",
     [](const auto& file, const auto& home) { std::filesystem::create_symlink(home / "gone", file); },
     "a link to a missing file"},
    {"over_the_size_cap",
     [](const auto& file, const auto&) {
       // resize_file needs an existing file, hence the empty write first. The size is 4 * 1048576
       // + 1 = 4194305, one byte over the cap and the number quoted in the reason.
       write_file(file, "");
       std::filesystem::resize_file(file, (4 << 20) + 1);
     },
     "unusable size 4194305"},
};

class HostKeysUnusable : public HostKeys, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(HostKeysUnusable, RefusesAtOnceNamingTheFileAndLeavesItAlone) {
  GetParam().plant(file(), home_.path());
  // symlink_status does not follow links, so for the link cases this records the link itself;
  // replacing it with a regular file would show up in the final comparison.
  const auto kind = std::filesystem::symlink_status(file()).type();
  const std::string refused =
      "cannot read the Kobo host key file " + file().string() + " (" + GetParam().reason + ") — refusing to connect";
  // Both keys must give the same refusal, since no pin can be read to tell them apart. The second
  // pass also shows that the first refusal did not leave the check blocked.
  for (const auto& key : {kKey, kOther}) {
    // Opening a FIFO for reading can block until a writer appears, and /dev/zero never ends, so
    // the call runs under a time limit to report a hang as a failure.
    auto verdict = testing::finishes_within(5000ms, [&] { return verify_device_host_key("10.0.0.2", key); });
    ASSERT_TRUE(verdict) << "the check hung";
    EXPECT_EQ(*verdict, refused);
  }
  EXPECT_EQ(std::filesystem::symlink_status(file()).type(), kind);
}

// The case name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(InTheFilesPlace, HostKeysUnusable, ::testing::ValuesIn(kUnusable),
                         [](const auto& info) { return std::string(info.param.name); });

// A dotfile manager keeps the file elsewhere and links it into the data folder.
TEST_F(HostKeys, ALinkToARegularFileIsReadThroughAndStaysALinkWhenADeviceIsAdded) {
  const auto target = home_.path() / "dotfiles" / kHostKeysFileName;
  write_file(target, "10.0.0.2 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey1\n");
  std::filesystem::create_symlink(target, file());
  EXPECT_EQ(verify_device_host_key("10.0.0.2", kOther), refusal("10.0.0.2"));
  EXPECT_EQ(verify_device_host_key("10.0.0.2", kKey), std::nullopt);
  EXPECT_EQ(verify_device_host_key("10.0.0.3", kOther), std::nullopt);
  EXPECT_EQ(verify_device_host_key("10.0.0.3", kKey), refusal("10.0.0.3"));
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(std::filesystem::read_symlink(file()), target);
  EXPECT_EQ(read_file(target),
            "10.0.0.2 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey1\n10.0.0.3 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey2\n");
  // Exactly one entry beside the target means that adding a device left no temporary or lock file
  // in the linked folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1);
}

// Files edited on another system: a byte-order mark hid the first entry, and a carriage return
// made every key differ.
struct TextCase {
  const char* name;
  const char* text;  // remembers kKey for 10.0.0.2
};

// The byte-order mark is a separate literal because a hex escape takes every hex digit after it:
// joined up, the 10 of the address would become part of the escape.
const TextCase kTexts[] = {
    {"byte_order_mark", "\xEF\xBB\xBF" "10.0.0.2 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey1\n"},
    {"crlf", "# kobos\r\n10.0.0.1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey2\r\n"
             "10.0.0.2 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey1\r\n"},
    {"both_with_a_comment", "\xEF\xBB\xBF" "10.0.0.2 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey1 kobo\r\n"},
};

class HostKeysText : public HostKeys, public ::testing::WithParamInterface<TextCase> {};

TEST_P(HostKeysText, KeepsTheRememberedKey) {
  write_file(file(), GetParam().text);
  EXPECT_EQ(verify_device_host_key("10.0.0.2", kOther), refusal("10.0.0.2"));
  EXPECT_EQ(verify_device_host_key("10.0.0.2", kKey), std::nullopt);
  // Neither the refusal nor the acceptance may rewrite the file, so the mark and carriage returns
  // must survive unchanged.
  EXPECT_EQ(read_file(file()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Encodings, HostKeysText, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostKeys, ConcurrentFirstUsesWriteOneLinePerAddress) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::optional<std::string>> verdicts(16);
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    threads.emplace_back([&, i] { verdicts[i] = verify_device_host_key("10.0.0.9", i % 2 ? kKey : kOther); });
  }
  for (auto& t : threads) t.join();
  const std::string text = read_file(file());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // Either key may win the race. The one found in the file decides which verdicts are right: if
  // Key1 was kept, the eight odd threads must be accepted and the eight even ones refused.
  const DeviceHostKey& kept = text.find("Key1") != std::string::npos ? kKey : kOther;
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    // Comparing addresses works because the conditional yields one of the two constants
    // themselves, not a copy.
    EXPECT_EQ(verdicts[i].has_value(), &(i % 2 ? kKey : kOther) != &kept) << i;
  }
}

// Program windows are processes of their own: seven of them meeting seven new devices each at
// the same moment keep every pin, none rewriting the file from a read that missed another's.
TEST_F(HostKeys, ProcessesPinningAtOnceKeepEveryPin) {
  constexpr int kProcesses = 7, kDevicesEach = 20;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must close its own write end, or its read would never see end of file. It leaves
    // through _exit, which skips destructors and exit handlers, so the fixture's cleanup and the
    // test runner's shutdown stay with the parent.
    if (child == 0) {
      ::close(go[1]);
      char byte;
      (void)::read(go[0], &byte, 1);  // all start when the parent closes the pipe
      bool accepted = true;
      for (int d = 0; d < kDevicesEach; ++d) {
        // The call stands left of && so that it runs for every device even after an earlier
        // refusal.
        accepted = !verify_device_host_key("10.1." + std::to_string(p) + "." + std::to_string(d), kKey) && accepted;
      }
      ::_exit(accepted ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);
  // Every child is reaped before the file is read, so no pin is still being written. WIFEXITED
  // also catches a child killed by a signal.
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> pinned;
  std::istringstream lines(read_file(file()));
  for (std::string line; std::getline(lines, line);) pinned.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(pinned.size(), std::size_t{kProcesses * kDevicesEach});
}

}  // namespace
}  // namespace shelvix
