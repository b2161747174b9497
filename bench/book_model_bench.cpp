// Scrolls a cover grid of N books end to end (default 10,000) the way the views and the store
// drive BookModel: paint a screen of tiles, deliver the covers it asked for in one batch, move
// on. Prints the cover cache's peak bytes, the process's peak resident memory and the time.
//   build/bin/shelvix_book_model_bench [books [budget MiB]]
// A budget far above the default shows what an unbounded cache would hold.
#include <cstdio>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSet>

#include "bench_support.h"
#include "book_model.h"

int main(int argc, char** argv) {
  shelvix::bench::start_offscreen();
  QGuiApplication app(argc, argv);
  const int books = argc > 1 ? std::atoi(argv[1]) : 10000;
  const qint64 budget = argc > 2 ? std::atoll(argv[2]) * 1048576 : BookModel::kCoverBudgetBytes;
  constexpr int kTilesPerScreen = 60;

  QList<BookItem> rows;
  for (int i = 0; i < books; ++i) {
    BookItem b;
    b.id = i;
    b.title = QStringLiteral("Book %1").arg(i);
    b.path = QStringLiteral("/library/Author %1/Book %2 (%2)").arg(i % 997).arg(i);
    rows.append(b);
  }
  BookModel model(nullptr, budget);
  model.setBooks(rows);

  QSet<QString> asked;
  QObject::connect(&model, &BookModel::coverNeeded, [&](const QString& path) { asked.insert(path); });
  qint64 peakCacheBytes = 0;
  QElapsedTimer timer;
  timer.start();
  for (int first = 0; first < books; first += kTilesPerScreen) {
    const int last = std::min(first + kTilesPerScreen, books);
    for (int row = first; row < last; ++row) model.index(row).data(BookModel::CoverRole);
    QList<std::pair<QString, QImage>> batch;
    for (const QString& path : std::as_const(asked)) {
      QImage thumbnail(187, 240, QImage::Format_RGB32);  // each cover its own pixels, as decoded
      thumbnail.fill(QColor::fromRgb(quint32(qHash(path))));
      batch.append({path, thumbnail});
    }
    asked.clear();
    model.applyCovers(batch);
    for (int row = first; row < last; ++row) model.index(row).data(BookModel::CoverRole);  // the repaint
    peakCacheBytes = std::max(peakCacheBytes, model.coverCacheBytes());
  }
  const double seconds = timer.nsecsElapsed() / 1e9;
  std::printf("books %d  screens %d  time %.2f s (%.1f us a cover)\n", books,
              (books + kTilesPerScreen - 1) / kTilesPerScreen, seconds, seconds * 1e6 / books);
  std::printf("cover cache peak %.1f MiB (budget %.1f MiB)  process peak resident %.1f MiB\n",
              peakCacheBytes / 1048576.0, budget / 1048576.0, shelvix::bench::peak_resident_kib() / 1024.0);
  return 0;
}
