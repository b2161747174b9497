// A library load through ShelvixStore, from reload() to the model's reset, for a generated local
// library of N books (default 10,000 and 100,000), split into queue, core call (with the core's
// own read, open and query), rows (the reply read into rows on the worker), apply (on the
// user-interface thread, the model's reset apart) and reset, with the longest stall of the
// user-interface thread meanwhile, seen by a 5 ms timer; beside the lists, the sqlite3 tool
// printing the same list as JSON from the same file (median of five) and the ratio of the whole
// load to it; then searches from Enter to the model.
//   build/bin/shelvix_store_load_bench [books ...]
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <QGuiApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "bench_support.h"
#include "calibre_fixture.h"
#include "db/books.h"
#include "db/browse.h"
#include "shelvix_store.h"
#include "sqlite_tool.h"
#include "store_testing.h"
#include "temp_dir.h"

using namespace shelvix::testing;

namespace {

struct Figures {
  qint64 queue = 0, ffi = 0, read = 0, open = 0, query = 0, parse = 0, rows = 0, reset = 0, total = 0, stall = 0;
};

qint64 field(const QString& line, const QString& key) {
  const int at = line.indexOf(QLatin1Char(' ') + key + QLatin1Char('='));
  if (at < 0) return -1;
  const int from = at + int(key.size()) + 2;
  return line.mid(from, line.indexOf(QLatin1Char(' '), from) - from).toLongLong();
}

QString lastDiagLine(ShelvixStore& store) {
  const QStringList lines = errorLogLines(store).filter(QStringLiteral("[diag]"));
  return lines.isEmpty() ? QString() : lines.last();
}

// One load that `start` asks for.
Figures loadOnce(ShelvixStore& store, const std::function<void()>& start) {
  QElapsedTimer clock;
  qint64 resetStart = 0, resetEnd = -1, lastBeat = 0, stall = 0;
  QTimer heartbeat;
  heartbeat.setTimerType(Qt::PreciseTimer);
  heartbeat.setInterval(5);
  QObject::connect(&heartbeat, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed() / 1000;
    stall = std::max(stall, now - lastBeat);
    lastBeat = now;
  });
  auto begin = QObject::connect(store.model(), &QAbstractItemModel::modelAboutToBeReset,
                                [&] { resetStart = clock.nsecsElapsed() / 1000; });
  auto end = QObject::connect(store.model(), &QAbstractItemModel::modelReset, [&] { resetEnd = clock.nsecsElapsed() / 1000; });
  clock.start();
  heartbeat.start();
  start();
  waitIdle(store, 600000);
  // The stall that ends with the reset is seen at the next beat.
  QElapsedTimer after;
  after.start();
  while (after.elapsed() < 20) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  heartbeat.stop();
  QObject::disconnect(begin);
  QObject::disconnect(end);

  const QString diag = lastDiagLine(store);
  Figures f;
  f.queue = field(diag, "queue_ms");
  f.ffi = field(diag, "ffi_ms");
  f.read = field(diag, "fetch1_ms");
  f.open = field(diag, "open_ms");
  f.query = field(diag, "query_ms");
  f.parse = field(diag, "parse_ms");
  f.reset = (resetEnd - resetStart) / 1000;
  f.rows = field(diag, "apply_ms") - f.reset;
  f.total = field(diag, "total_ms");
  f.stall = stall / 1000;
  return f;
}

// With the sqlite3 tool's figure for the same list when there is one (peerMs > 0).
void print(const char* what, int books, const Figures& f, double peerMs = 0) {
  std::printf("%-14s %7d books: queue %3lld  core call %5lld (read %4lld open %4lld query %4lld)  rows %4lld  apply %4lld"
              "  reset %3lld  total %5lld ms;  longest UI stall %4lld ms",
              what, books, (long long)f.queue, (long long)f.ffi, (long long)f.read, (long long)f.open, (long long)f.query,
              (long long)f.parse, (long long)f.rows, (long long)f.reset, (long long)f.total, (long long)f.stall);
  if (peerMs > 0) std::printf(";  sqlite3 %5.0f ms, ours/sqlite3 %.2f", peerMs, f.total / peerMs);
  std::printf("\n");
}

// The sqlite3 tool printing the same list as JSON.
double sqlite3Ms(const CalibreFixture& library, const std::string& sql) {
  std::vector<double> ms;
  for (int run = 0; run < 5; ++run) {
    const auto start = shelvix::bench::Clock::now();
    if (!shelvix::bench::sqlite3_json(library.db.string(), sql)) std::printf("sqlite3 failed\n");
    ms.push_back(shelvix::bench::ms_since(start));
  }
  return shelvix::bench::median(ms);
}

}  // namespace

int main(int argc, char** argv) {
  shelvix::bench::start_offscreen();
  TempHome home;
  QGuiApplication app(argc, argv);
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};

  for (int books : sizes) {
    CalibreFixtureSpec spec;
    spec.books = size_t(books);
    spec.folders = false;
    const CalibreFixture library = write_calibre_library(home.path() / ("lib" + std::to_string(books)), spec);
    ShelvixStore store;
    AppSettings s = localLibrary(library.root);
    s.DiagLogging = true;
    store.setSettings(s);
    // The book list as the first load asks for it (newest first), and the authors.
    const double peer = sqlite3Ms(library, shelvix::book_list_sql(false, {.by_date = true}));
    const double authorsPeer = sqlite3Ms(library, shelvix::browse_sql({shelvix::BrowseMode::Kind::Authors}, false, false));
    const auto reload = [&] { store.reload(); };
    print("books, cold", books, loadOnce(store, reload), peer);
    const auto best = [&](const std::function<void()>& start) {
      Figures out;
      out.total = -1;
      for (int run = 0; run < 5; ++run) {
        const Figures f = loadOnce(store, start);
        if (out.total < 0 || f.total < out.total) out = f;
      }
      return out;
    };
    print("books, warm", books, best(reload), peer);
    print("authors, warm", books, loadOnce(store, [&] { store.setMode(ShelvixStore::ModeAuthor); }), authorsPeer);
    // Enter in the search dialog with a field prefix, to the results in the model.
    print("tag:, warm", books, best([&] { store.runSearch({{QStringLiteral("query"), QStringLiteral("tag:Fantasy")}}); }));
    print("title:, warm", books, best([&] { store.runSearch({{QStringLiteral("query"), QStringLiteral("title:Kingdom")}}); }));
  }
  return 0;
}
