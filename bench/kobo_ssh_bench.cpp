// The Kobo SSH link's costs: scanning a 100,000-book device listing for the end marker as it
// arrives, and, inside the lab, whole calls against the fake Kobo.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "kobo/ssh/exit_marker.h"
#include "kobo/ssh/ssh_session.h"
#include "bench_support.h"
#include "kobo_lab.h"
#include "temp_dir.h"

using namespace shelvix;

namespace {

using bench::Clock;
using bench::median;
using bench::ms_since;

void scan_listing() {
  std::string listing;
  for (int i = 0; i < 100000; ++i) {
    listing += "/mnt/onboard/Books/Author Name " + std::to_string(i % 997) + "/A Title of Book " + std::to_string(i) +
               " - Author Name.epub\n";
  }
  // The marker comes last, so the scanner has to get through the whole listing before it has a
  // result.
  listing += "KOBO_EXIT_1_0:0\n";
  std::vector<double> runs;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    ExitMarkerScanner scanner("KOBO_EXIT_1_0");
    // substr shortens the last piece to what is left. Pieces are cut without regard to lines, so a
    // path or the marker may be split between two feeds.
    for (std::size_t at = 0; at < listing.size(); at += 32 * 1024) scanner.feed(std::string_view(listing).substr(at, 32 * 1024));
    if (!scanner.result() || scanner.result()->code != 0) std::abort();
    runs.push_back(ms_since(start));
  }
  const double ms = median(runs);
  // Bytes / 1000 / ms is MB/s: 8,000,000 bytes in 4 ms give 2000.
  std::printf("marker scan: 100000-line listing, %.1f MB in 32 KiB pieces: %.1f ms (%.0f MB/s)\n",
              listing.size() / 1e6, ms, listing.size() / 1e3 / ms);
}

void calls(const testing::KoboLab& lab) {
  testing::TempHome home;
  // A failed command prints its output and drops this figure only; the cases after it still run.
  auto time_calls = [&](const char* what, SshAuth auth, std::vector<std::string> commands, int count) {
    std::vector<double> runs;
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      const CommandOutput out = block_on(ssh_run_commands(lab.ip, auth, commands, 30));
      if (out.code != 0) {
        std::printf("%s failed: %s\n", what, out.output.c_str());
        return;
      }
      runs.push_back(ms_since(start));
    }
    std::printf("%s: median %.1f ms over %d calls\n", what, median(runs), count);
  };
  time_calls("echo ok, password", SshPassword{lab.password}, {"echo ok"}, 30);
  time_calls("echo ok, ed25519 key file", SshKeyFile{lab.key_ed25519}, {"echo ok"}, 30);
  time_calls("echo ok, rsa key file", SshKeyFile{lab.key_rsa}, {"echo ok"}, 30);
  // Dividing first keeps the length a multiple of 4: 1048576 / 3 = 349525, times 4 = 1398100
  // characters.
  const std::string chunk((1 << 20) / 3 * 4, 'A');  // a 1 MiB chunk as base64 text
  // The quoted 'EOF' stops the shell from expanding the text, and the newline before the closing
  // EOF puts it on a line of its own, without which the here-document would not end there.
  time_calls("1 MiB chunk as a here-document", SshPassword{lab.password},
             {"cat >/tmp/chunk <<'EOF'\n" + chunk + "\nEOF", "wc -c </tmp/chunk"}, 10);
  time_calls("200000-line listing", SshPassword{lab.password}, {"seq 1 200000"}, 10);

  // What the link itself carries as a command's input, with nothing on the device but cat.
  const std::string input(50'000'000, 'x');
  for (const auto& [name, ip] : {std::pair<const char*, std::string>{"OpenSSH", lab.ip}, {"Dropbear", lab.dropbear_ip}}) {
    if (ip.empty()) continue;
    KoboLink link(ip, SshPassword{lab.password});
    // Run before the clock starts, so that what the link's first command costs stays out of the
    // figures.
    if (block_on(link.run("true", 10)).code != 0) return;
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      // Unlike time_calls, a failure here ends calls() at once, so a server later in the list is
      // not measured.
      if (block_on(link.run_with_input(shell_code("cat > /dev/null"), input, 60)).code != 0) return;
      runs.push_back(ms_since(start));
    }
    const double ms = median(runs);
    // 50 MB over ms / 1000 seconds is 50e3 / ms: 500 ms gives 100 MB/s.
    std::printf("50 MB as a command's input on one %s connection: median %.0f ms (%.1f MB/s)\n", name, ms, 50e3 / ms);
  }
}

}  // namespace

int main() {
  // The scan needs no device, so it runs outside the lab too.
  scan_listing();
  if (auto lab = testing::kobo_lab()) {
    calls(*lab);
  } else {
    std::printf("calls: skipped (run inside the lab: bash lab/lab.sh build/bin/shelvix_kobo_ssh_bench)\n");
  }
}
