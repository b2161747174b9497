// Opening a book on the Kobo through ffi_kobo_open (found at its predicted path, and found
// through the kept device list) against one plain SSH round trip to the same fake Kobo
// (OpenSSH's ssh with its password given by sshpass), in the same run. Inside the lab only:
//   bash lab/lab.sh build/bin/shelvix_kobo_open_bench
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "kobo/device_path.h"
#include "bench_support.h"
#include "kobo_open_lab.h"
#include "shelvix_ffi.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using shelvix::bench::Clock;

// Median wall time of `runs` calls, after one call that is not counted (it learns the host key).
double time_ms(int runs, const std::function<bool()>& call) {
  if (!call()) return -1;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!call()) return -1;
    ms.push_back(shelvix::bench::ms_since(start));
  }
  return shelvix::bench::median(ms);
}

bool opened(const std::string& request, const std::string& path) {
  char* reply = ffi_kobo_open(request.c_str());
  const std::string text = reply ? reply : "";
  ffi_free_string(reply);
  auto json = shelvix::parse_json(text);
  const bool ok = json && json->contains("ok") && (*json)["ok"].value("path", "") == path;
  if (!ok) std::printf("open failed: %s\n", text.c_str());
  return ok;
}

bool plain_ssh(const std::string& ip) { return shelvix::bench::plain_ssh(ip, "true"); }

void place(const fs::path& tree, const std::string& device_path) {
  const fs::path file = tree / device_path.substr(1);
  fs::create_directories(file.parent_path());
  shelvix::testing::write_file(file, "EPUB bytes");
}

}  // namespace

int main() {
  const auto lab = shelvix::testing::kobo_open_lab();
  if (!lab) {
    std::printf("skipped: run inside the lab (bash lab/lab.sh build/bin/shelvix_kobo_open_bench)\n");
    return 0;
  }
  shelvix::testing::TempHome home;
  shelvix::testing::ScopedEnv no_agent("SSH_AUTH_SOCK", std::nullopt);
  shelvix::testing::ScopedEnv password("SSHPASS", lab->base.password);

  // A device of 2,000 books, one of them where the library's naming puts it.
  for (int i = 0; i < 2000; ++i) {
    place(lab->tree, "/mnt/onboard/Shelf " + std::to_string(i % 40) + "/Book " + std::to_string(i) + " - Ann Writer.epub");
  }
  const std::string predicted = shelvix::predict_kobo_path("The Hobbit", "Arden, K. L. M.", std::string("K. L. M. Arden"));
  place(lab->tree, predicted);
  const std::string listed = "/mnt/onboard/Shelf 7/Book 1047 - Ann Writer.epub";

  auto request = [&](const char* title, const char* author) {
    return shelvix::print_json({{"ip", lab->ip}, {"password", lab->base.password}, {"title", title}, {"author", author}});
  };
  const std::string at_predicted = request("The Hobbit", "K. L. M. Arden");
  const std::string through_index = request("Book 1047", "Ann Writer");

  constexpr int kRuns = 10;
  const double ssh_ms = time_ms(kRuns, [&] { return plain_ssh(lab->ip); });
  const double predicted_ms = time_ms(kRuns, [&] { return opened(at_predicted, predicted); });
  const double index_ms = time_ms(kRuns, [&] { return opened(through_index, listed); });  // the first call lists
  const double ssh_again_ms = time_ms(kRuns, [&] { return plain_ssh(lab->ip); });

  std::printf("plain ssh root@%s true (sshpass): median %.1f ms, again after the opens %.1f ms\n", lab->ip.c_str(), ssh_ms,
              ssh_again_ms);
  std::printf("ffi_kobo_open at the predicted path (wake check, path test, launch on one connection): median %.1f ms = "
              "%.1fx ssh\n",
              predicted_ms, predicted_ms / ssh_ms);
  std::printf("ffi_kobo_open through the kept list of 2001 paths (one connection): median %.1f ms = %.1fx ssh\n", index_ms,
              index_ms / ssh_ms);
  std::printf("(each open includes the launch command's 1 s wait; without it: %.1fx and %.1fx ssh; the aim, 2x ssh and "
              "that second: %.0f ms)\n",
              (predicted_ms - 1000) / ssh_ms, (index_ms - 1000) / ssh_ms, 2 * ssh_ms + 1000);
  return 0;
}
