// Copying a 50 MB EPUB to the lab's fake Kobo: ffi_kobo_sync (1 MiB base64 here-documents, one
// SSH connection a chunk) against one plain "ssh root@device 'cat > FILE' < book" to the same
// device in the same run, and the cost of one SSH call beside them.
//   bash lab/lab.sh build/bin/kobo_sync_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "calibre_fixture.h"
#include "kobo/ssh/ssh_session.h"
#include "kobo_lab.h"
#include "shelvix_ffi.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace shelvix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBookBytes = 50'000'000;
constexpr int kRuns = 3;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string take(char* reply) {
  std::string text = reply ? reply : "";
  ffi_free_string(reply);
  return text;
}

void clear_device(const testing::KoboLab& lab) {
  for (const auto& entry : fs::directory_iterator(lab.tree / "mnt/onboard")) {
    if (entry.path().filename() != ".adds") fs::remove_all(entry.path());
  }
}

}  // namespace

int main() {
  const auto lab = testing::kobo_lab();
  if (!lab) {
    std::printf("skipped: run inside the lab (bash lab/lab.sh build/bin/kobo_sync_bench)\n");
    return 0;
  }
  testing::TempHome home;
  testing::ScopedEnv no_agent{"SSH_AUTH_SOCK", std::nullopt};
  testing::TempDir library;
  std::string book(kBookBytes, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : book) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  testing::CalibreFixtureSpec spec;
  spec.books = 3;
  spec.epub = [&](const testing::FixtureBook& b) { return b.id == 1 ? std::optional<std::string>(book) : std::nullopt; };
  const auto fixture = testing::write_calibre_library(library.path(), spec);
  const fs::path book_file = fixture.root / fixture.books[0].path / (fixture.books[0].file_name + ".epub");
  const std::string request = print_json({{"source", "local"},
                                          {"local_dir", fixture.root.string()},
                                          {"ip", lab->ip},
                                          {"password", lab->password},
                                          {"book_id", 1}});

  std::vector<double> sync_s, plain_s, call_ms;
  Json phases;
  for (int run = 0; run < kRuns; ++run) {
    clear_device(*lab);
    auto start = Clock::now();
    const std::string reply = take(ffi_kobo_sync(request.c_str()));
    sync_s.push_back(seconds_since(start));
    if (reply.find("\"status\":\"opened\"") == std::string::npos) {
      std::printf("ffi_kobo_sync failed: %s\n", reply.c_str());
      return 1;
    }
    phases = parse_json(take(ffi_sync_progress())).value()["ok"];

    clear_device(*lab);
    const std::string plain = "SSHPASS='" + lab->password +
                              "' sshpass -e ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
                              "root@" + lab->ip + " 'cat > /mnt/onboard/plain.bin' < '" + book_file.string() + "'";
    start = Clock::now();
    if (std::system(plain.c_str()) != 0) {
      std::printf("plain ssh copy failed\n");
      return 1;
    }
    plain_s.push_back(seconds_since(start));
    if (fs::file_size(lab->tree / "mnt/onboard/plain.bin") != kBookBytes) return 1;
  }
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    block_on(ssh_run_command(lab->ip, SshPassword{lab->password}, "echo ok", 10));
    call_ms.push_back(seconds_since(start) * 1000);
  }
  clear_device(*lab);

  const double mb = kBookBytes / 1e6;
  const double sync_t = median(sync_s), plain_t = median(plain_s);
  const std::size_t chunks = (kBookBytes + (1 << 20) - 1) / (1 << 20);
  std::printf("50 MB EPUB, median of %d runs\n", kRuns);
  std::printf("  ffi_kobo_sync:         %.2f s  %.1f MB/s  (%zu chunks, %zu SSH calls)\n", sync_t, mb / sync_t, chunks,
              chunks + 5);
  std::printf("  ssh 'cat > FILE' < book: %.2f s  %.1f MB/s\n", plain_t, mb / plain_t);
  std::printf("  ratio: %.2fx of the plain copy's throughput\n", plain_t / sync_t);
  std::printf("  last sync's phases: connect %s ms, login %s ms, commands %s ms\n", phases["t_conn_ms"].dump().c_str(),
              phases["t_auth_ms"].dump().c_str(), phases["t_xfer_ms"].dump().c_str());
  std::printf("  one SSH call (echo ok, password): median %.1f ms\n", median(call_ms));
}
