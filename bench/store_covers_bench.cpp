// Every cover of a generated local library (default 10,000 books, each with a 600 x 900 JPEG)
// asked for once through the model, the way a grid scrolled screen by screen asks: paint the
// screen's tiles, let the store's events run, paint again until the screen's covers are there.
// Once with an empty disk cache (every cover from the core) and once more with a new store
// over the filled disk cache. Prints covers per second and the memory the caches and the
// process held at their peak; beside them vipsthumbnail making the same thumbnails from the same
// cover.jpg files (one process over a thousand of them), covers per second.
//   build/bin/shelvix_store_covers_bench [books]
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>

#include "bench_support.h"
#include "calibre_fixture.h"
#include "shelvix_store.h"
#include "store_testing.h"
#include "temp_dir.h"
#include "test_images.h"

using namespace shelvix::testing;

namespace {

qint64 folderBytes(const QString& dir) {
  qint64 total = 0;
  for (const QFileInfo& f : QDir(dir).entryInfoList({QStringLiteral("*.jpg")}, QDir::Files)) total += f.size();
  return total;
}

void scrollAll(ShelvixStore& store, const char* what) {
  constexpr int kTilesPerScreen = 60;
  BookModel& model = *store.model();
  const int rows = model.rowCount();
  qint64 peakStore = 0, peakModel = 0;
  QElapsedTimer timer;
  timer.start();
  for (int first = 0; first < rows; first += kTilesPerScreen) {
    const int last = std::min(first + kTilesPerScreen, rows);
    QElapsedTimer screen;
    screen.start();
    for (;;) {
      if (screen.elapsed() > 20000) {
        std::printf("screen at row %d: covers missing after 20 s\n", first);
        break;
      }
      bool all = true;
      for (int r = first; r < last; ++r) all &= model.index(r).data(BookModel::CoverRole).isValid();
      if (all) break;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    peakStore = std::max(peakStore, store.covers().memoryBytes());
    peakModel = std::max(peakModel, model.coverCacheBytes());
  }
  const double seconds = timer.nsecsElapsed() / 1e9;
  std::printf("%s: %d covers in %.2f s = %.0f covers/s; store memory cache peak %.1f MiB, model pixmaps peak %.1f MiB, "
              "disk cache %.1f MiB, process peak resident %.1f MiB\n",
              what, rows, seconds, rows / seconds, peakStore / 1048576.0, peakModel / 1048576.0,
              folderBytes(coverCacheDir()) / 1048576.0, shelvix::bench::peak_resident_kib() / 1024.0);
}

// vipsthumbnail over the first thousand books' cover.jpg, into a folder of its own.
double vipsthumbnailPerSecond(const CalibreFixture& library) {
  const TempDir out;
  std::vector<std::string> args = {"vipsthumbnail", "--size", "187x240", "-o", (out.path() / "%s_tn.jpg[Q=75,strip]").string()};
  const std::size_t n = std::min<std::size_t>(1000, library.books.size());
  for (std::size_t i = 0; i < n; ++i) args.push_back((library.root / library.books[i].path / "cover.jpg").string());
  const auto start = shelvix::bench::Clock::now();
  if (shelvix::bench::run_quietly(std::move(args)) != 0) return 0;
  return n / shelvix::bench::seconds_since(start);
}

void loadBooks(ShelvixStore& store, const CalibreFixture& library) {
  store.setSettings(localLibrary(library.root));
  store.reload();
  waitIdle(store, 600000);
}

}  // namespace

int main(int argc, char** argv) {
  shelvix::bench::start_offscreen();
  TempHome home;
  QGuiApplication app(argc, argv);
  const int books = argc > 1 ? std::atoi(argv[1]) : 10000;

  CalibreFixtureSpec spec;
  spec.books = size_t(books);
  const std::string jpeg = make_test_image({.width = 600, .height = 900});
  spec.cover = [&](const FixtureBook&) { return std::optional<std::string>(jpeg); };
  const CalibreFixture library = write_calibre_library(home.path() / "Calibre Library", spec);
  std::printf("library: %d books, cover.jpg %zu bytes each\n", books, jpeg.size());
  {
    ShelvixStore store;
    loadBooks(store, library);
    scrollAll(store, "empty disk cache");
  }
  ShelvixStore store;
  loadBooks(store, library);
  scrollAll(store, "filled disk cache");
  std::printf("vipsthumbnail, the same covers: %.0f covers/s\n", vipsthumbnailPerSecond(library));
  return 0;
}
