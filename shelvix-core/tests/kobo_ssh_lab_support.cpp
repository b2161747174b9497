/*
 * Runs ssh-agent and ssh-add as child processes and makes the key files that tests log in with. An
 * agent's constructor starts the process and returns once its socket exists; add() then points
 * ssh-add at that socket, and the destructor ends and reaps the process. Key writing is
 * independent of the agent and goes through libssh.
 */
#include "kobo_ssh_lab_support.h"

#include <libssh/libssh.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace shelvix::testing {
namespace {

// Takes the arguments by value because argv points into these strings, which must live until the
// call returns. The list has to end with a null pointer.
int spawn(std::vector<std::string> args, char** env = environ) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), env) != 0) throw std::runtime_error("spawn failed");
  return pid;
}

// Gives -1 for a child ended by a signal, which no exit status can equal.
int wait_exit(int pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

SshAgent::SshAgent(const fs::path& dir) : socket_(dir / "agent.sock") {
  // With -D the agent stays in the foreground, so pid_ is the agent itself and the destructor's
  // signal reaches it.
  pid_ = spawn({"ssh-agent", "-D", "-a", socket_.string()});
  for (int i = 0; i < 200 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!fs::exists(socket_)) throw std::runtime_error("ssh-agent did not start");
}

SshAgent::~SshAgent() {
  ::kill(pid_, SIGTERM);
  wait_exit(pid_);
}

void SshAgent::add(const fs::path& key) const {
  // ssh-add sees only these two variables, so it cannot reach an agent of the user's session.
  std::vector<std::string> env_text{"SSH_AUTH_SOCK=" + socket_.string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  if (wait_exit(spawn({"ssh-add", "-q", key.string()}, env.data())) != 0) {
    throw std::runtime_error("ssh-add failed for " + key.string());
  }
}

std::string write_new_key(const fs::path& path, bool rsa) {
  ssh_key key = nullptr;
  if (ssh_pki_generate(rsa ? SSH_KEYTYPE_RSA : SSH_KEYTYPE_ED25519, rsa ? 2048 : 0, &key) != SSH_OK) {
    throw std::runtime_error("key generation failed");
  }
  fs::create_directories(path.parent_path());
  const int rc = ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, path.c_str());
  unsigned char* hash = nullptr;
  std::size_t hash_len = 0;
  char* fingerprint = nullptr;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) == 0) {
    fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
  // Errors are raised only after the hash and the key have been freed.
  if (rc != SSH_OK) throw std::runtime_error("cannot write " + path.string());
  if (!fingerprint) throw std::runtime_error("no fingerprint for " + path.string());
  std::string out = fingerprint;
  ssh_string_free_char(fingerprint);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  return out;
}

}  // namespace shelvix::testing
