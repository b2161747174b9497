// The main window over a generated local library with a cover for every book, each size in a
// process of its own (the library is written by the parent, so the figures are the window's):
// - the time from the window's construction to the first painted grid, and to the first one
//   whose visible tiles all show covers; beside them the sqlite3 tool printing the same list as
//   JSON, and that plus vipsthumbnail making the thumbnails of one screen's covers;
// - the frame times of scrolling the grid from top to bottom (each frame: move the scroll bar one
//   page, paint the viewport, run what came meanwhile: everything the user-interface thread does
//   between two pictures), once while covers arrive (cold) and once more after (cached): median,
//   99th percentile and worst; beside them the frame of painting a screen whose covers are all
//   there;
// - the resident memory before the window, at the first grid, at its highest while scrolling and
//   after the scroll, with what the caches hold and what the heap holds.
//   build/bin/shelvix_main_window_bench [BOOKS ...]   (default 10000 100000; offscreen unless a display is set)
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>
#include <QStackedWidget>

#include "app_settings.h"
#include "bench_support.h"
#include "book_model.h"
#include "calibre_fixture.h"
#include "db/books.h"
#include "main_window.h"
#include "sqlite_tool.h"
#include "store_testing.h"
#include "temp_dir.h"
#include "test_images.h"

using namespace shelvix::testing;

namespace {

double residentMiB() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * double(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// The allocator's figures over all its arenas (mallinfo2 tells of the main one only): what it
// holds from the system and what of that is in use.
struct Heap {
  double heldMiB = 0, inUseMiB = 0;
};
Heap heap() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  const std::string xml(text, size);
  std::free(text);
  // The totals follow the arenas: the last figure of each kind is the one over all of them.
  const auto last = [&](const std::string& tag) {
    const std::size_t at = xml.rfind(tag);
    return at == std::string::npos ? 0.0 : std::atof(xml.c_str() + xml.find("size=\"", at) + 6);
  };
  const double free = last(R"(<total type="fast")") + last(R"(<total type="rest")");
  const double held = last(R"(<system type="current")") + last(R"(<total type="mmap")");
  return {held / 1048576.0, (held - free) / 1048576.0};
}

// The rows of the grid's viewport, from the first visible one.
std::vector<int> visibleRows(QListView* view) {
  std::vector<int> rows;
  const QRect area = view->viewport()->rect();
  const QModelIndex first = view->indexAt(QPoint(area.left() + 20, area.top() + 20));
  for (int row = first.isValid() ? first.row() : 0; row < view->model()->rowCount(); ++row) {
    const QRect r = view->visualRect(view->model()->index(row, 0));
    if (r.top() > area.bottom()) break;
    if (r.intersects(area)) rows.push_back(row);
  }
  return rows;
}

// Counts the viewport's paints and notes when the first one with every visible cover in it ended.
class PaintWatch : public QObject {
 public:
  PaintWatch(QListView* view, QElapsedTimer* clock) : view(view), clock(clock) { view->viewport()->installEventFilter(this); }
  qint64 firstPaintMs = -1;
  qint64 firstCoveredPaintMs = -1;
  double residentAtFirstGrid = 0;
  Heap heapAtFirstGrid;

  bool visibleCoversIn() const {
    const std::vector<int> rows = visibleRows(view);
    // A read of the cover role that misses asks for the cover: peek at the cache through it.
    return !rows.empty() && std::all_of(rows.begin(), rows.end(), [&](int row) {
      return !view->model()->index(row, 0).data(BookModel::CoverRole).value<QPixmap>().isNull();
    });
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint && o == view->viewport() && view->isVisible() && view->model()->rowCount() > 0) {
      const bool covered = firstCoveredPaintMs < 0 && visibleCoversIn();
      view->viewport()->removeEventFilter(this);
      QCoreApplication::sendEvent(o, e);  // paint now, then time it
      view->viewport()->installEventFilter(this);
      if (firstPaintMs < 0) {
        firstPaintMs = clock->elapsed();
        residentAtFirstGrid = residentMiB();
        heapAtFirstGrid = heap();
      }
      if (covered) firstCoveredPaintMs = clock->elapsed();
      return true;
    }
    return false;
  }

 private:
  QListView* view;
  QElapsedTimer* clock;
};

struct Frames {
  double median = 0, p99 = 0, worst = 0;
  std::size_t count = 0;
  double peakResident = 0;
  std::vector<double> resident;  // at each quarter of the scroll
};

Frames framesOf(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Frames f;
  f.count = ms.size();
  if (ms.empty()) return f;
  f.median = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.worst = ms.back();
  return f;
}

Frames scrollEndToEnd(QListView* grid) {
  QScrollBar* bar = grid->verticalScrollBar();
  std::vector<double> ms, quarters;
  double peak = 0;
  bar->setValue(0);
  QCoreApplication::processEvents();
  while (true) {
    if (quarters.size() < 3 && bar->value() >= bar->maximum() / 4 * int(quarters.size() + 1)) quarters.push_back(residentMiB());
    const auto t0 = shelvix::bench::Clock::now();
    bar->setValue(bar->value() + bar->pageStep());
    grid->viewport()->repaint();
    QCoreApplication::processEvents();  // covers that arrived meanwhile
    ms.push_back(shelvix::bench::ms_since(t0));
    if (ms.size() % 64 == 0) peak = std::max(peak, residentMiB());
    if (bar->value() >= bar->maximum()) break;
  }
  Frames f = framesOf(std::move(ms));
  f.peakResident = std::max(peak, residentMiB());
  f.resident = std::move(quarters);
  f.resident.push_back(residentMiB());
  return f;
}

// Repaints of the first screen once its covers are all there: what a frame costs at the least.
Frames paintOnly(QListView* grid) {
  grid->verticalScrollBar()->setValue(0);
  QElapsedTimer wait;
  wait.start();
  while (wait.elapsed() < 30000) {
    const std::vector<int> rows = visibleRows(grid);
    if (std::all_of(rows.begin(), rows.end(), [&](int row) {
          return grid->model()->index(row, 0).data(BookModel::CoverRole).isValid();
        }))
      break;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  std::vector<double> ms;
  for (int i = 0; i < 100; ++i) {
    const auto t0 = shelvix::bench::Clock::now();
    grid->viewport()->repaint();
    QCoreApplication::processEvents();
    ms.push_back(shelvix::bench::ms_since(t0));
  }
  return framesOf(std::move(ms));
}

double medianMs(int runs, const std::function<bool()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = shelvix::bench::Clock::now();
    if (!f()) std::printf("a peer failed\n");
    ms.push_back(shelvix::bench::ms_since(t0));
  }
  return shelvix::bench::median(ms);
}

// The window over the library in `root`, whose settings the parent saved.
int runOne(std::size_t books, const std::filesystem::path& root) {
  const double residentBefore = residentMiB();

  QElapsedTimer clock;
  clock.start();
  auto store = std::make_unique<ShelvixStore>();
  qint64 landedMs = -1;  // the first load's rows in the model
  QObject::connect(store->model(), &QAbstractItemModel::modelReset, [&] {
    if (landedMs < 0) landedMs = clock.elapsed();
  });
  auto window = std::make_unique<MainWindow>(*store);
  auto* grid = window->findChild<QListView*>(QStringLiteral("gridView"));
  PaintWatch watch(grid, &clock);
  window->show();
  while (watch.firstCoveredPaintMs < 0 && clock.elapsed() < 120000) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  if (watch.firstCoveredPaintMs < 0) {
    std::fprintf(stderr, "no grid with covers within 120 s\n");
    return 1;
  }
  const std::vector<int> firstScreen = visibleRows(grid);
  const std::size_t screen = firstScreen.size();

  // The peers, from the same library: the list as JSON, then that and one screen of thumbnails.
  const std::string listSql = shelvix::book_list_sql(false, {.by_date = true});
  const double sqliteMs = medianMs(5, [&] { return shelvix::bench::sqlite3_json((root / "metadata.db").string(), listSql); });
  const TempDir thumbs;
  std::vector<std::string> thumbnails = {"env", "VIPS_CONCURRENCY=1", "vipsthumbnail", "--size", "187x240", "-o",
                                         (thumbs.path() / "%s_tn.jpg[Q=75,strip]").string()};
  for (int row : firstScreen) thumbnails.push_back(store->model()->bookAt(row).path.toStdString() + "/cover.jpg");
  const double thumbnailsMs = medianMs(5, [&] { return shelvix::bench::run_quietly(thumbnails) == 0; });

  const Frames cold = scrollEndToEnd(grid);
  const Frames cached = scrollEndToEnd(grid);
  const double residentAfter = residentMiB();
  const Frames paint = paintOnly(grid);

  std::printf("%zu books, a screen of %zu tiles\n", books, screen);
  std::printf("  first grid       %6lld ms   sqlite3 list as JSON %6.0f ms   ours/theirs %.2f   (rows in the model at %lld ms)\n",
              watch.firstPaintMs, sqliteMs, watch.firstPaintMs / sqliteMs, landedMs);
  std::printf("  with covers      %6lld ms   and vipsthumbnail of a screen %6.0f ms   ours/theirs %.2f\n",
              watch.firstCoveredPaintMs, sqliteMs + thumbnailsMs, watch.firstCoveredPaintMs / (sqliteMs + thumbnailsMs));
  for (const auto& [what, f] : {std::pair{"scroll cold  ", cold}, std::pair{"scroll cached", cached}}) {
    std::printf("  %s    median %5.1f  99th %5.1f  worst %6.1f ms (%zu frames)   a painted screen: median %4.1f worst %5.1f ms\n",
                what, f.median, f.p99, f.worst, f.count, paint.median, paint.worst);
  }
  std::printf("  resident memory  before the window %.0f MiB, at the first grid %.0f, highest while scrolling %.0f, after %.0f MiB\n",
              residentBefore, watch.residentAtFirstGrid, std::max(cold.peakResident, cached.peakResident), residentAfter);
  const auto quarters = [](const Frames& f) {
    std::string out;
    for (double r : f.resident) out += (out.empty() ? "" : " ") + std::to_string(int(r));
    return out;
  };
  std::printf("  resident at each quarter of the scroll: cold %s, cached %s MiB\n", quarters(cold).c_str(),
              quarters(cached).c_str());
  const Heap after = heap();
  std::printf("  heap in use (held) at the first grid %.0f (%.0f) MiB, after the scroll %.0f (%.0f) MiB;"
              " model pixmaps %.0f MiB, store images %.0f MiB, sharing their pixels\n",
              watch.heapAtFirstGrid.inUseMiB, watch.heapAtFirstGrid.heldMiB, after.inUseMiB, after.heldMiB,
              store->model()->coverCacheBytes() / 1048576.0, store->covers().memoryBytes() / 1048576.0);
  std::fflush(stdout);
  window.reset();
  store.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--window") == 0) {
    shelvix::bench::start_offscreen(/*keep_display=*/true);
    QApplication app(argc, argv);
    setApplicationNames();
    return runOne(std::strtoul(argv[2], nullptr, 10), argv[3]);
  }
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000};
  setApplicationNames();  // where saveSettings writes, as the window's process reads it
  const std::string cover = make_test_image({ImageFormat::Jpeg, 400, 600});
  int failed = 0;
  for (std::size_t books : sizes) {
    TempHome home;  // the window's process inherits it
    CalibreFixtureSpec spec;
    spec.books = books;
    spec.cover = [&](const FixtureBook&) { return std::optional<std::string>(cover); };
    const std::filesystem::path root = write_calibre_library(home.path() / "Library", spec).root;
    AppSettings settings = localLibrary(root);
    settings.CheckForUpdates = false;
    saveSettings(settings);
    const std::string command = std::string(argv[0]) + " --window " + std::to_string(books) + " '" + root.string() + "'";
    failed |= std::system(command.c_str());
  }
  return failed ? 1 : 0;
}
