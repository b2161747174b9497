// Key files of the login: the home folder, default keys, ~/.ssh/config IdentityFile entries,
// tilde expansion, labels and loading.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>

#include "kobo/ssh/ssh_keys.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

// One row: the whole text of a config file, the device's address, and the IdentityFile values that
// apply to it, raw and in file order.
struct ConfigCase {
  const char* name;
  const char* config;
  const char* address;
  std::vector<std::string> expected;
};

const ConfigCase kConfigCases[] = {
    {"before_any_host_applies_everywhere", "IdentityFile ~/.ssh/k\nHost other\nIdentityFile x\n", "192.168.1.5",
     {"~/.ssh/k"}},
    {"wildcard_with_exclusion_applies", "Host 192.168.1.* !192.168.1.5\n  IdentityFile a\n", "192.168.1.7", {"a"}},
    {"wildcard_with_exclusion_excluded", "Host 192.168.1.* !192.168.1.5\n  IdentityFile a\n", "192.168.1.5", {}},
    {"question_mark_is_one_character", "Host 192.168.1.?\nIdentityFile a\n", "192.168.1.5", {"a"}},
    {"question_mark_is_not_two", "Host 192.168.1.?\nIdentityFile a\n", "192.168.1.15", {}},
    {"keywords_in_capitals", "HOST 192.168.1.?\nIDENTITYFILE a\n", "192.168.1.5", {"a"}},
    {"equals_without_spaces", "Host=10.0.0.1\nIdentityFile=/k/a\n", "10.0.0.1", {"/k/a"}},
    {"space_then_equals", "IdentityFile = b\n", "10.0.0.1", {"b"}},
    {"quotes_removed_spaces_kept", "IdentityFile \"/my keys/a\"\nIdentityFile '/b c'\n", "1.2.3.4",
     {"/my keys/a", "/b c"}},
    {"unquoted_value_keeps_inner_spaces", "IdentityFile /my keys/a  \n", "1.2.3.4", {"/my keys/a"}},
    {"match_block_never_applies", "Match all\nIdentityFile a\nHost *\nIdentityFile b\n", "1.2.3.4", {"b"}},
    {"lines_after_match_do_not_apply_until_host", "Host *\nIdentityFile a\nMatch host x\nIdentityFile b\n", "1.2.3.4",
     {"a"}},
    {"host_without_patterns_applies_nowhere", "Host\nIdentityFile a\n", "1.2.3.4", {}},
    {"only_negated_pattern_applies_nowhere", "Host !1.2.3.5\nIdentityFile a\n", "1.2.3.4", {}},
    {"comments_blank_lines_crlf", "# IdentityFile no\r\n\r\n  Host 1.2.3.4\r\n\tIdentityFile a\r\n", "1.2.3.4", {"a"}},
    {"nothing_expanded", "IdentityFile %d/id_$USER\\x\n", "1.2.3.4", {"%d/id_$USER\\x"}},
    {"include_not_followed", "Include other\nIdentityFile a\n", "1.2.3.4", {"a"}},
    {"duplicates_stay_in_file_order", "IdentityFile b\nIdentityFile a\nIdentityFile b", "1.2.3.4", {"b", "a", "b"}},
    {"empty_value_ignored", "IdentityFile\nIdentityFile \"\"\n", "1.2.3.4", {}},
    {"star_backtracks", "Host *.1.*5\nIdentityFile a\n", "192.168.1.15", {"a"}},
    {"pattern_is_matched_whole", "Host 192.168.1.1\nIdentityFile a\n", "192.168.1.15", {}},
};

class IdentityFiles : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(IdentityFiles, ForAddress) {
  const ConfigCase& c = GetParam();
  EXPECT_EQ(identity_files_for_host(c.config, c.address), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, IdentityFiles, ::testing::ValuesIn(kConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only a lone "~" or a leading "~/" is replaced. "~user" would mean another user's home and stays
// as it is, as does a tilde further inside the path.
TEST(SshHome, PathsFollowHome) {
  TempHome home;
  const fs::path ssh = home.path() / ".ssh";
  EXPECT_EQ(default_ssh_key_path(), ssh / "id_ed25519");
  EXPECT_EQ(expand_tilde("~"), home.path());
  EXPECT_EQ(expand_tilde("~/keys/a"), home.path() / "keys/a");
  EXPECT_EQ(expand_tilde("~user/a"), fs::path("~user/a"));
  EXPECT_EQ(expand_tilde("/abs/~/a"), fs::path("/abs/~/a"));
}

// HOME is set here but empty. Joining onto an empty path gives a relative one, so "~/a" becomes
// "a" and "~" becomes the empty path.
TEST(SshHome, EmptyHomeGivesRelativePathsAndNoConfig) {
  ScopedEnv home("HOME", "");
  EXPECT_EQ(default_ssh_key_path(), fs::path(".ssh/id_ed25519"));
  EXPECT_EQ(expand_tilde("~"), fs::path());
  EXPECT_EQ(expand_tilde("~/a"), fs::path("a"));
  EXPECT_FALSE(read_ssh_config());
}

// Unlike an empty HOME, an unset one makes home_folder() itself give nothing; the default key path
// still comes out relative.
TEST(SshHome, NoHomeGivesRelativePaths) {
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_FALSE(home_folder());
  EXPECT_EQ(default_ssh_key_path(), fs::path(".ssh/id_ed25519"));
  EXPECT_FALSE(read_ssh_config());
}

// The order is that of the fixed list of names, not of creation: id_ed25519 is written last and
// still comes first.
TEST(SshHome, DefaultKeyFilesAreTheRegularFilesInOrder) {
  TempHome home;
  const fs::path ssh = home.path() / ".ssh";
  EXPECT_TRUE(default_ssh_key_paths().empty());
  write_file(ssh / "id_rsa", "x");
  // A folder that bears a key's name must be passed over, since only regular files count.
  fs::create_directories(ssh / "id_ecdsa");
  EXPECT_EQ(default_ssh_key_paths(), std::vector<fs::path>{ssh / "id_rsa"});
  write_file(ssh / "id_ed25519", "x");
  EXPECT_EQ(default_ssh_key_paths(), (std::vector<fs::path>{ssh / "id_ed25519", ssh / "id_rsa"}));
}

TEST(SshHome, ConfigIsReadOnlyWhenItIsUtf8) {
  TempHome home;
  EXPECT_FALSE(read_ssh_config());
  write_file(home.path() / ".ssh/config", "IdentityFile a\n");
  EXPECT_EQ(read_ssh_config(), "IdentityFile a\n");
  // The byte 0xFF occurs nowhere in valid UTF-8, and one such byte rejects the whole file.
  write_file(home.path() / ".ssh/config", "IdentityFile \xFF\n");
  EXPECT_FALSE(read_ssh_config());
}

// The label is the last path component, also when a slash follows it. A path without a usable name
// there, such as "/" or one ending in "..", is returned whole. Bytes that are not UTF-8 turn into
// U+FFFD, whose encoding is EF BF BD, so the label is always valid text.
TEST(SshKeys, LabelIsTheFileName) {
  EXPECT_EQ(key_file_label("/home/u/.ssh/id_rsa"), "id_rsa");
  EXPECT_EQ(key_file_label("keys/kobo.key"), "kobo.key");
  EXPECT_EQ(key_file_label("keys/kobo.key/"), "kobo.key");
  EXPECT_EQ(key_file_label("D:\\keys\\kobo.key"), "D:\\keys\\kobo.key");  // one name on Linux
  EXPECT_EQ(key_file_label("/a/.."), "/a/..");
  EXPECT_EQ(key_file_label("/"), "/");
  EXPECT_EQ(key_file_label("keys/k\xFF"), "k\xEF\xBF\xBD");
}

// Writes a new private key, with a pass phrase when one is given.
void write_private_key(const fs::path& path, enum ssh_keytypes_e type, int bits, const char* passphrase = nullptr) {
  // The ASSERT macros return from this helper only, not from the test that called it. For Ed25519
  // and P-256 the type fixes the size, hence the callers' 0 bits.
  ssh_key key = nullptr;
  ASSERT_EQ(ssh_pki_generate(type, bits, &key), SSH_OK);
  fs::create_directories(path.parent_path());
  ASSERT_EQ(ssh_pki_export_privkey_file(key, passphrase, nullptr, nullptr, path.c_str()), SSH_OK);
  ssh_key_free(key);
}

TEST(SshKeys, LoadsKeysWithoutPassPhraseOnly) {
  TempDir dir;
  write_private_key(dir / "ed", SSH_KEYTYPE_ED25519, 0);
  write_private_key(dir / "ecdsa", SSH_KEYTYPE_ECDSA_P256, 0);
  write_private_key(dir / "locked", SSH_KEYTYPE_ED25519, 0, "secret");
  write_file(dir / "junk", "not a key\n");
  fs::create_directories(dir / "folder");

  EXPECT_TRUE(load_private_key(dir / "ed"));
  EXPECT_TRUE(load_private_key(dir / "ecdsa"));
  EXPECT_FALSE(load_private_key(dir / "locked"));
  EXPECT_FALSE(load_private_key(dir / "junk"));
  EXPECT_FALSE(load_private_key(dir / "folder"));
  EXPECT_FALSE(load_private_key(dir / "missing"));
  // Not a regular file: read nothing rather than wait or read without end.
  EXPECT_FALSE(load_private_key("/dev/zero"));
}

// Encrypted PEM keys in both forms OpenSSL writes: PKCS#8 and the traditional one with a
// "Proc-Type: 4,ENCRYPTED" header (ssh-keygen's format before 7.8).
void write_encrypted_pem(const fs::path& path, bool traditional) {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  ASSERT_NE(pkey, nullptr);
  BIO* out = BIO_new_file(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  // OpenSSL takes the pass phrase through a non-const pointer, so it sits in a writable array. The
  // 6 passed below is its length without the closing null.
  char pass[] = "secret";
  const auto* aes = EVP_aes_256_cbc();
  const int ok = traditional ? PEM_write_bio_PrivateKey_traditional(out, pkey, aes, reinterpret_cast<unsigned char*>(pass), 6, nullptr, nullptr)
                             : PEM_write_bio_PrivateKey(out, pkey, aes, reinterpret_cast<unsigned char*>(pass), 6, nullptr, nullptr);
  // Freeing the BIO flushes and closes the file, which has to happen before a test loads the key.
  // The result is checked only after both frees, so a failed write releases them as well.
  BIO_free(out);
  EVP_PKEY_free(pkey);
  ASSERT_EQ(ok, 1);
}

TEST(SshKeys, AnEncryptedPemKeyFailsWithoutAskingTheTerminal) {
  TempDir dir;
  write_encrypted_pem(dir / "pkcs8", false);
  write_encrypted_pem(dir / "traditional", true);
  for (const char* name : {"pkcs8", "traditional"}) {
    // With a terminal to ask, a prompt would wait there: load in a child that has one.
    int terminal = -1;
    // forkpty makes the new terminal the child's controlling one, so a prompt that opens /dev/tty
    // finds it even though the test itself may run without a terminal.
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    // _exit ends the child here without running the test program's exit handlers or the rest of
    // the test. Status 0 means the key was refused, which is the wanted result.
    if (child == 0) _exit(load_private_key(dir / name) ? 1 : 0);
    // Without this the drain loop below would block as long as the child stays alive and prints
    // nothing.
    fcntl(terminal, F_SETFL, O_NONBLOCK);
    int status = 0;
    pid_t done = 0;
    // Up to 100 rounds of 50 ms, so the child gets about 5 seconds to finish. waitpid with WNOHANG
    // gives 0 while it runs and its pid once it has ended.
    for (int i = 0; i < 100 && done == 0; ++i) {
      char drain[256];
      // Empties the terminal each round, so that a child printing a lot cannot stall on a full
      // buffer.
      while (read(terminal, drain, sizeof drain) > 0) {
      }
      done = waitpid(child, &status, WNOHANG);
      if (done == 0) usleep(50'000);
    }
    // A child still waiting is killed and then reaped, so that no process is left behind. done
    // stays 0 on purpose: the first check below reads it to report the wait.
    if (done == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    close(terminal);
    EXPECT_NE(done, 0) << name << " waited for a pass phrase";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
  }
}

}  // namespace
}  // namespace shelvix
