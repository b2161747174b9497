// The main window over a generated local library with a cover for every book: the time from
// the window's construction to the first painted grid whose visible tiles all show covers, and
// the frame times of scrolling the grid from top to bottom (each frame: move the scroll bar
// one page, paint the viewport), once while covers arrive and once more after.
//   build/bin/shelvix_main_window_bench [BOOKS ...]   (default 10000 100000; offscreen unless a display is set)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
#include "main_window.h"
#include "store_testing.h"
#include "temp_dir.h"
#include "test_images.h"

using namespace shelvix::testing;

namespace {

// Counts the viewport's paints and notes when the first one with every visible cover in it ended.
class PaintWatch : public QObject {
 public:
  PaintWatch(QListView* view, QElapsedTimer* clock) : view(view), clock(clock) { view->viewport()->installEventFilter(this); }
  qint64 firstPaintMs = -1;
  qint64 firstCoveredPaintMs = -1;

  bool visibleCoversIn() const {
    const QRect area = view->viewport()->rect();
    int seen = 0;
    for (int row = 0; row < view->model()->rowCount(); ++row) {
      const QModelIndex i = view->model()->index(row, 0);
      const QRect r = view->visualRect(i);
      if (r.top() > area.bottom()) break;
      if (!r.intersects(area)) continue;
      ++seen;
      // A read of the cover role that misses asks for the cover: peek at the cache through it.
      if (i.data(BookModel::CoverRole).value<QPixmap>().isNull()) return false;
    }
    return seen > 0;
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint && o == view->viewport() && view->isVisible() && view->model()->rowCount() > 0) {
      const bool covered = firstCoveredPaintMs < 0 && visibleCoversIn();
      view->viewport()->removeEventFilter(this);
      QCoreApplication::sendEvent(o, e);  // paint now, then time it
      view->viewport()->installEventFilter(this);
      if (firstPaintMs < 0) firstPaintMs = clock->elapsed();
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
  double median = 0, worst = 0;
  std::size_t count = 0;
};

Frames scrollEndToEnd(QListView* grid) {
  QScrollBar* bar = grid->verticalScrollBar();
  std::vector<double> ms;
  bar->setValue(0);
  QCoreApplication::processEvents();
  while (true) {
    const auto t0 = shelvix::bench::Clock::now();
    bar->setValue(bar->value() + bar->pageStep());
    grid->viewport()->repaint();
    ms.push_back(shelvix::bench::ms_since(t0));
    QCoreApplication::processEvents();  // covers that arrived meanwhile
    if (bar->value() >= bar->maximum()) break;
  }
  return {shelvix::bench::median(ms), *std::max_element(ms.begin(), ms.end()), ms.size()};
}

}  // namespace

int main(int argc, char** argv) {
  shelvix::bench::start_offscreen(/*keep_display=*/true);
  QApplication app(argc, argv);
  setApplicationNames();
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000};

  const std::string cover = make_test_image({ImageFormat::Jpeg, 400, 600});
  std::printf("%-8s %12s %12s %16s %16s\n", "books", "first grid", "with covers", "scroll cold", "scroll cached");
  std::printf("%-8s %12s %12s %16s %16s\n", "", "ms", "ms", "median/worst ms", "median/worst ms");
  for (std::size_t books : sizes) {
    TempHome home;
    CalibreFixtureSpec spec;
    spec.books = books;
    spec.cover = [&](const FixtureBook&) { return std::optional<std::string>(cover); };
    const CalibreFixture library = write_calibre_library(home.path() / "Library", spec);
    AppSettings settings = localLibrary(library.root);
    settings.CheckForUpdates = false;
    saveSettings(settings);

    QElapsedTimer clock;
    clock.start();
    auto store = std::make_unique<ShelvixStore>();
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
    const Frames cold = scrollEndToEnd(grid);
    const Frames cached = scrollEndToEnd(grid);
    std::printf("%-8zu %12lld %12lld %8.1f/%-7.1f %8.1f/%-7.1f (%zu frames)\n", books, watch.firstPaintMs,
                watch.firstCoveredPaintMs, cold.median, cold.worst, cached.median, cached.worst, cached.count);
    std::fflush(stdout);
    window.reset();
    store.reset();
  }
  return 0;
}
