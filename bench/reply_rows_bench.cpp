// Reads a book-list reply of N records (default 100,000) the way a load applies it: parse the
// payload text, read the rows, reset the model. Prints the time of each step and the text size.
//   build/bin/shelvix_reply_rows_bench [books]
#include <cstdio>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include "bench_support.h"
#include "book_model.h"

int main(int argc, char** argv) {
  shelvix::bench::start_offscreen();
  QGuiApplication app(argc, argv);
  const int books = argc > 1 ? std::atoi(argv[1]) : 100000;

  QByteArray payload = "[";
  for (int i = 0; i < books; ++i) {
    if (i) payload += ',';
    payload += QString::fromUtf8(
                   R"j({"author":"Author %1, Some","cover_hash":null,"has_cover":true,"id":%2,)j"
                   R"j("path":"/srv/Calibre Library/Some Author %1/A Fairly Long Book Title %2 (%2)",)j"
                   R"j("series":"Series %1","series_index":%3,"tags":["Fiction","Science Fiction","Classics"],)j"
                   R"j("timestamp":"2021-04-05 10:11:12.123456+00:00","title":"A Fairly Long Book Title %2"})j")
                   .arg(i % 5000)
                   .arg(i)
                   .arg(i % 12 + 1)
                   .toUtf8();
  }
  payload += "]";

  QElapsedTimer t;
  t.start();
  const QJsonDocument doc = QJsonDocument::fromJson(payload);
  const qint64 parseMs = t.restart();
  const QList<BookItem> rows = parseBooks(doc.array());
  const qint64 rowsMs = t.restart();
  BookModel model;
  model.setBooks(rows);
  const qint64 modelMs = t.elapsed();
  std::printf("books %lld  reply %.1f MiB  json parse %lld ms  rows %lld ms  model reset %lld ms\n",
              static_cast<long long>(rows.size()), payload.size() / 1048576.0, static_cast<long long>(parseMs),
              static_cast<long long>(rowsMs), static_cast<long long>(modelMs));
  return 0;
}
