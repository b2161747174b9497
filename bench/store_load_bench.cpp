// A library load through ShelvixStore, from reload() to the model's reset, for a generated local
// library of N books (default 10,000 and 100,000), split into queue, core call (with the core's
// own open and query), envelope decode (worker), rows (reply parsed into rows on the
// user-interface thread) and reset (the model's reset), with the longest stall of the
// user-interface thread meanwhile, seen by a 5 ms timer; then searches from Enter to the model.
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
#include "shelvix_store.h"
#include "store_testing.h"
#include "temp_dir.h"

using namespace shelvix::testing;

namespace {

struct Figures {
  qint64 queue = 0, ffi = 0, open = 0, query = 0, parse = 0, rows = 0, reset = 0, total = 0, stall = 0;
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
  f.open = field(diag, "open_ms");
  f.query = field(diag, "query_ms");
  f.parse = field(diag, "parse_ms");
  f.reset = (resetEnd - resetStart) / 1000;
  f.rows = field(diag, "apply_ms") - f.reset;
  f.total = field(diag, "total_ms");
  f.stall = stall / 1000;
  return f;
}

void print(const char* what, int books, const Figures& f) {
  std::printf("%-14s %7d books: queue %3lld  core call %5lld (open %4lld, query %4lld)  decode %4lld  rows %4lld  "
              "reset %3lld  total %5lld ms;  longest UI stall %4lld ms\n",
              what, books, (long long)f.queue, (long long)f.ffi, (long long)f.open, (long long)f.query, (long long)f.parse,
              (long long)f.rows, (long long)f.reset, (long long)f.total, (long long)f.stall);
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
    const auto reload = [&] { store.reload(); };
    print("books, cold", books, loadOnce(store, reload));
    const auto best = [&](const std::function<void()>& start) {
      Figures out;
      out.total = -1;
      for (int run = 0; run < 5; ++run) {
        const Figures f = loadOnce(store, start);
        if (out.total < 0 || f.total < out.total) out = f;
      }
      return out;
    };
    print("books, warm", books, best(reload));
    print("authors, warm", books, loadOnce(store, [&] { store.setMode(ShelvixStore::ModeAuthor); }));
    // Enter in the search dialog with a field prefix, to the results in the model.
    print("tag:, warm", books, best([&] { store.runSearch({{QStringLiteral("query"), QStringLiteral("tag:Fantasy")}}); }));
    print("title:, warm", books, best([&] { store.runSearch({{QStringLiteral("query"), QStringLiteral("title:Kingdom")}}); }));
  }
  return 0;
}
