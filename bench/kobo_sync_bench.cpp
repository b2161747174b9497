// Copying a 50 MB EPUB to the lab's fake Kobo, behind OpenSSH and behind Dropbear (the server a
// real Kobo runs), against OpenSSH's own "ssh root@device 'cat > FILE' < book" to the same
// device, interleaved in one run; medians of RUNS (5 when not given). The copy is
// kobo_push_epub, what a book copy spends on its bytes, with the destination's lock taken and
// given back; ffi_kobo_sync adds the library read, the device checks and the launch (with its
// one-second wait). The copy's phases show where the time goes.
//   bash lab/lab.sh build/bin/shelvix_kobo_sync_bench [RUNS]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "calibre_fixture.h"
#include "kobo/ssh/ssh_session.h"
#include "kobo/sync/push_epub.h"
#include "bench_support.h"
#include "kobo_lab.h"
#include "shelvix_ffi.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace shelvix;
using bench::Clock;
using bench::median;

namespace {

constexpr std::size_t kBookBytes = 50'000'000;

std::string take(char* reply) {
  std::string text = reply ? reply : "";
  ffi_free_string(reply);
  return text;
}

void clear_device(const fs::path& tree) {
  for (const auto& entry : fs::directory_iterator(tree / "mnt/onboard")) {
    if (entry.path().filename() != ".adds") fs::remove_all(entry.path());
  }
}

struct Figures {
  std::vector<double> copy_s, plain_s, sync_s;
  std::vector<double> conn_ms, auth_ms, xfer_ms, device_ms;
};

}  // namespace

int main(int argc, char** argv) {
  const auto lab = testing::kobo_lab();
  if (!lab || lab->dropbear_ip.empty()) {
    std::printf("skipped: run inside the lab (bash lab/lab.sh build/bin/shelvix_kobo_sync_bench)\n");
    return 0;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testing::TempHome home;
  testing::ScopedEnv no_agent{"SSH_AUTH_SOCK", std::nullopt};
  testing::ScopedEnv password{"SSHPASS", lab->password};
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
  const std::string dest = "/mnt/onboard/Bench/book.kepub.epub";

  struct Device {
    const char* name;
    std::string ip;
    Figures figures;
  };
  std::vector<Device> devices{{"OpenSSH", lab->ip, {}}, {"Dropbear", lab->dropbear_ip, {}}};
  for (auto& device : devices) {
    // The first connection learns the device's host key.
    if (block_on(ssh_run_command(device.ip, SshPassword{lab->password}, "true", 10)).code != 0) return 1;
  }

  for (int run = 0; run < runs; ++run) {
    for (auto& device : devices) {
      Figures& f = device.figures;
      const auto copy = [&] {
        clear_device(lab->tree);
        fs::create_directories(lab->tree / "mnt/onboard/Bench");
        reset_ssh_phase_times();
        const auto start = Clock::now();
        const PushResult pushed = block_on(kobo_push_epub(device.ip, SshPassword{lab->password}, dest, book));
        f.copy_s.push_back(bench::ms_since(start) / 1000);
        if (!pushed.ok()) {
          std::printf("%s: copy failed: %s\n", device.name, pushed.error().c_str());
          return false;
        }
        const SshPhaseTimes phases = ssh_phase_times();
        f.conn_ms.push_back(static_cast<double>(phases.conn_ms));
        f.auth_ms.push_back(static_cast<double>(phases.auth_ms));
        f.xfer_ms.push_back(static_cast<double>(phases.xfer_ms));
        f.device_ms.push_back(static_cast<double>(phases.device_ms));
        return true;
      };
      const auto plain = [&] {
        clear_device(lab->tree);
        const auto start = Clock::now();
        if (!bench::plain_ssh(device.ip, "cat > /mnt/onboard/plain.bin", book_file.string())) return false;
        f.plain_s.push_back(bench::ms_since(start) / 1000);
        return fs::file_size(lab->tree / "mnt/onboard/plain.bin") == kBookBytes;
      };
      // Each goes first in every other run: whichever follows the other's pause is not favoured.
      if (!(run % 2 == 0 ? copy() && plain() : plain() && copy())) return 1;

      clear_device(lab->tree);
      const std::string request = print_json({{"source", "local"},
                                              {"local_dir", fixture.root.string()},
                                              {"ip", device.ip},
                                              {"password", lab->password},
                                              {"book_id", 1}});
      const auto start = Clock::now();
      const std::string reply = take(ffi_kobo_sync(request.c_str()));
      f.sync_s.push_back(bench::ms_since(start) / 1000);
      if (reply.find("\"status\":\"opened\"") == std::string::npos) {
        std::printf("%s: ffi_kobo_sync failed: %s\n", device.name, reply.c_str());
        return 1;
      }
    }
  }
  clear_device(lab->tree);

  const double mb = kBookBytes / 1e6;
  const std::size_t chunks = (kBookBytes + kChunkBytes - 1) / kChunkBytes;
  std::printf("50 MB EPUB, medians of %d interleaved runs\n", runs);
  for (const auto& device : devices) {
    const Figures& f = device.figures;
    const double copy = median(f.copy_s), plain = median(f.plain_s);
    std::printf("%s (%s):\n", device.name, device.ip.c_str());
    std::printf("  copy (kobo_push_epub):    %.2f s  %.1f MB/s  (%zu chunks, one connection)\n", copy, mb / copy, chunks);
    std::printf("  ssh 'cat > FILE' < book:  %.2f s  %.1f MB/s\n", plain, mb / plain);
    std::printf("  ratio: %.2fx of the plain copy's throughput\n", plain / copy);
    std::printf("  copy's phases: connect %.0f ms, login %.0f ms, commands %.0f ms, of which %.0f ms waiting on the "
                "device after each step's input\n",
                median(f.conn_ms), median(f.auth_ms), median(f.xfer_ms), median(f.device_ms));
    std::printf("  ffi_kobo_sync (library read, checks, copy, launch): %.2f s\n", median(f.sync_s));
  }
  return 0;
}
