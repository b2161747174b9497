// Cover throughput against the vipsthumbnail command on the same files, and the time to find
// the cover of a 50 MB EPUB whose cover is its last entry.
//   build/bin/shelvix_covers_bench [thumbnails per figure, default 100]
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "bench_support.h"
#include "covers/covers.h"
#include "epub/epub_cover.h"
#include "epub_builder.h"
#include "temp_dir.h"
#include "test_images.h"

using namespace shelvix;
using namespace shelvix::testing;
using shelvix::bench::Clock;
using shelvix::bench::seconds_since;

namespace {

// Thumbnails per second of make_thumbnail at the front end's box, on `threads` threads.
double ours(const std::string& bytes, int count, int threads) {
  // Threads draw from one shared counter, so `count` images are made in all however many threads
  // run. With 400 images on 8 threads, each thread's last draw gets 400 or more and ends its loop
  // without making one.
  std::atomic<int> next{0}, bad{0};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (next++ < count) bad += !make_thumbnail(bytes, 187, 240);
    });
  }
  // Joining before `bad` is read makes the failure count final, and puts thread start and finish
  // inside the measured time.
  for (auto& t : pool) t.join();
  if (bad) std::fprintf(stderr, "%d thumbnails failed\n", bad.load());
  return count / seconds_since(start);
}

// The same work through one vipsthumbnail process over `count` copies of the file, with
// libvips on one thread as in the core.
double theirs(const std::filesystem::path& file, const std::filesystem::path& out_dir, int w, int h, int count) {
  // The "!" makes the tool take width and height as given instead of fitting the image within
  // them.
  std::vector<std::string> args = {"env", "VIPS_CONCURRENCY=1", "vipsthumbnail", "--size",
                                   std::to_string(w) + "x" + std::to_string(h) + "!", "-o",
                                   (out_dir / "%s_tn.jpg[Q=75,strip]").string()};
  for (int i = 0; i < count; ++i) args.push_back(file.string());
  const auto start = Clock::now();
  // A failed run gives 0, which thumbnails() prints as a rate and a ratio of 0.
  if (shelvix::bench::run_quietly(std::move(args)) != 0) {
    std::fprintf(stderr, "vipsthumbnail failed (package libvips-tools)\n");
    return 0;
  }
  return count / seconds_since(start);
}

void thumbnails(const char* label, const TestImage& image, const TempDir& dir, int count) {
  const std::string bytes = make_test_image(image);
  const auto file = dir / (std::string(label) + (image.format == ImageFormat::Png ? ".png" : ".jpg"));
  write_file(file, bytes);
  // The tool is handed the size worked out for the 187x240 box, not the box itself, because "!"
  // would stretch the image to the box.
  const auto size = thumbnail_size(image.width, image.height, 187, 240).value();
  ours(bytes, 4, 1);  // warm-up
  const double one = ours(bytes, count, 1);
  const double cmd = theirs(file, dir.path(), static_cast<int>(size.width), static_cast<int>(size.height), count);
  // Four times the images for eight threads: the default 100 becomes 400, about 50 a thread.
  const double eight = ours(bytes, count * 4, 8);
  std::printf("%-14s %5.0f/s one thread, vipsthumbnail %5.0f/s (theirs/ours %.2f), %5.0f/s on 8 threads\n", label, one, cmd,
              cmd > 0 ? cmd / one : 0.0, eight);
}

// Splits 50 MiB evenly over `entries` pages, which must not be 0: 100 entries get 524288 bytes
// each, 5000 get 10485.
void epub_lookup(const TempDir& dir, int entries) {
  constexpr std::size_t kTotal = 50u << 20;
  // The fixed seed gives the same page bytes on every run.
  std::mt19937_64 random(42);
  EpubOptions o;
  o.cover = make_test_image({ImageFormat::Jpeg, 1200, 1800});
  o.method = ZipMethod::Store;
  for (int i = 0; i < entries; ++i) {
    std::string data(kTotal / entries, '\0');
    // Fills whole 8-byte words only; of 10485 bytes the last 5 stay zero.
    for (std::size_t k = 0; k + 8 <= data.size(); k += 8) {
      const auto v = random();
      std::memcpy(&data[k], &v, 8);
    }
    o.before_cover.emplace_back("OEBPS/images/page" + std::to_string(i) + ".jpg", std::move(data), ZipMethod::Store);
  }
  const auto path = dir / ("big-" + std::to_string(entries) + ".epub");
  write_epub(path, o);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<double> ms;
  for (int run = 0; run < 15; ++run) {
    const auto start = Clock::now();
    const auto cover = extract_epub_cover(fd.get());
    ms.push_back(seconds_since(start) * 1000);
    // Compared after the time is taken, so the check costs the figure nothing.
    if (cover != o.cover) std::fprintf(stderr, "wrong cover\n");
  }
  // These iterators stay good in the print below because median() sorts its own copy of `ms`.
  const auto [fastest, slowest] = std::minmax_element(ms.begin(), ms.end());
  std::printf("50 MB EPUB, %5d entries, cover last: %.2f ms median (%.2f .. %.2f)\n", entries + 5,
              shelvix::bench::median(ms), *fastest, *slowest);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  TempDir dir;
  thumbnails("1200x1800 JPEG", {ImageFormat::Jpeg, 1200, 1800}, dir, count);
  // Half the count for the larger image, but at least 1, since a count of 1 would halve to 0.
  thumbnails("2000x3000 PNG", {ImageFormat::Png, 2000, 3000}, dir, std::max(1, count / 2));
  epub_lookup(dir, 100);
  epub_lookup(dir, 5000);
}
