// SMB fetch figures against the lab's Samba server (run inside the lab):
//   bash lab/lab.sh build/bin/shelvix_smb_bench
// A 100 MB fetch through smb_fetch_pooled against `smbclient ... -c 'get FILE /dev/null'` on
// the same server in the same run, and a pooled fetch of a small file against a cold one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "bench_support.h"
#include "smb/smb_fetch.h"
#include "smb/smb_limits.h"

using namespace shelvix;
using shelvix::bench::Clock;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) {
    std::fprintf(stderr, "%s is not set: run inside the lab (bash lab/lab.sh %s)\n", name, "build/bin/shelvix_smb_bench");
    std::exit(2);
  }
  return v;
}

using shelvix::bench::median;
using shelvix::bench::seconds_since;

// Runs smbclient once; gives its own transfer rate (bytes/s) and the whole run's seconds.
std::pair<double, double> smbclient_get(const std::string& host, const std::string& share, const std::string& file,
                                        const std::string& auth_file) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<std::string> args = {"smbclient", "//" + host + "/" + share, "-A", auth_file, "-c",
                                   "get " + file + " /dev/null"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "smbclient", &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  const double wall = seconds_since(start);
  // "getting file \x of size N as /dev/null (R KiloBytes/sec) ..."
  const auto at = text.find('(');
  if (at == std::string::npos) {
    std::fprintf(stderr, "smbclient said: %s\n", text.c_str());
    std::exit(1);
  }
  return {std::atof(text.c_str() + at + 1) * 1024.0, wall};
}

struct Fetched {
  double wall;
  FetchStats stats;
};

Fetched fetch(const SmbLogin& login, const std::string& share, const std::string& path) {
  const auto start = Clock::now();
  auto got = block_on(smb_fetch_pooled(login, share, path, std::make_shared<Guarded<FetchStats>>(), UINT64_MAX));
  const double wall = seconds_since(start);
  if (!got.bytes.ok()) {
    std::fprintf(stderr, "fetch of %s failed: %s\n", path.c_str(), got.bytes.error().message.c_str());
    std::exit(1);
  }
  return {wall, got.stats};
}

}  // namespace

int main() {
  const std::string host = env("SHELVIX_SMB_HOST"), share = env("SHELVIX_SMB_SHARE");
  const SmbLogin login{host, env("SHELVIX_SMB_USER"), env("SHELVIX_SMB_PASS"), ""};
  const std::string auth_file = env("SHELVIX_LAB_DIR") + "/smb/bench-auth";
  std::ofstream(auth_file) << "username = " << login.user << "\npassword = " << login.password << "\n";
  const int rounds = 7;
  const double big = 100000000.0;

  std::vector<double> ref_rate, ref_wall, our_rate, our_wall;
  fetch(login, share, "big.bin");  // one pooled connection, and the file in the server's cache
  for (int i = 0; i < rounds; ++i) {
    auto [rate, wall] = smbclient_get(host, share, "big.bin", auth_file);
    ref_rate.push_back(rate);
    ref_wall.push_back(wall);
    auto ours = fetch(login, share, "big.bin");
    our_rate.push_back(big / (std::max<std::uint64_t>(ours.stats.read_ms, 1) / 1000.0));
    our_wall.push_back(ours.wall);
  }
  std::printf("100 MB file, median of %d rounds\n", rounds);
  std::printf("  smbclient get:        %7.0f MB/s transfer, %6.3f s whole run (process, connect, get)\n",
              median(ref_rate) / 1e6, median(ref_wall));
  std::printf("  smb_fetch_pooled hit: %7.0f MB/s transfer, %6.3f s whole fetch\n", median(our_rate) / 1e6,
              median(our_wall));
  std::printf("  ratio (transfer):     %7.2fx of smbclient\n", median(our_rate) / median(ref_rate));

  const int small_rounds = 50;
  std::vector<double> hit, cold;
  for (int i = 0; i < small_rounds; ++i) hit.push_back(fetch(login, share, "odd/A.txt").wall);
  smb_timings().pool_idle_limit = std::chrono::milliseconds(0);  // every lookup evicts: a new connection each time
  for (int i = 0; i < small_rounds; ++i) cold.push_back(fetch(login, share, "odd/A.txt").wall);
  std::printf("small file (8 bytes), median of %d fetches\n", small_rounds);
  std::printf("  pooled (hit):         %7.2f ms\n", median(hit) * 1e3);
  std::printf("  cold (new helper, connect, login, tree connect): %7.2f ms\n", median(cold) * 1e3);
  std::remove(auth_file.c_str());
}
