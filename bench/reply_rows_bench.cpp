// Reads the core's book-list reply of a generated library of N books (default 100,000) into rows
// the way a load does (straight from the text, in one pass), beside the document reader on the
// same text (QJsonDocument, then every row read from it); then the model's reset with the rows.
// Medians of five runs, milliseconds.
//   build/bin/shelvix_reply_rows_bench [books]
#include <cstdio>
#include <cstring>
#include <vector>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include "bench_support.h"
#include "book_model.h"
#include "calibre_fixture.h"
#include "shelvix_ffi.h"
#include "temp_dir.h"

using namespace shelvix::testing;

namespace {

template <class F>
double medianMs(F f) {
  std::vector<double> ms;
  for (int run = 0; run < 5; ++run) {
    QElapsedTimer t;
    t.start();
    f();
    ms.push_back(t.nsecsElapsed() / 1e6);
  }
  return shelvix::bench::median(ms);
}

qsizetype bookCount(const ReplyRows& rows) {
  const auto* books = std::get_if<QList<BookItem>>(&rows);
  return books ? books->size() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  shelvix::bench::start_offscreen();
  QGuiApplication app(argc, argv);
  const int books = argc > 1 ? std::atoi(argv[1]) : 100000;

  TempDir dir;
  CalibreFixtureSpec spec;
  spec.books = std::size_t(books);
  spec.folders = false;
  const CalibreFixture library = write_calibre_library(dir.path() / "Calibre Library", spec);
  const std::string config = R"({"source":"local","local_dir":")" + library.root.string() + R"("})";
  char* reply = ffi_list_books(config.c_str(), "", 0, 0, 1);
  const QByteArray text(reply);
  ffi_free_string(reply);

  qsizetype streamed = 0, documented = 0;
  const double streamMs = medianMs([&] { streamed = bookCount(streamReplyRows(text.constData(), RowKind::Books).value()); });
  const double documentMs = medianMs([&] {
    const QJsonObject envelope = QJsonDocument::fromJson(text).object();
    documented = bookCount(replyRows(envelope.value(QLatin1String("ok")), RowKind::Books));
  });
  const double parseMs = medianMs([&] { QJsonDocument::fromJson(text); });
  if (streamed != books || documented != books) std::printf("row counts differ: %lld %lld\n", (long long)streamed,
                                                            (long long)documented);

  const QList<BookItem> rows = std::get<QList<BookItem>>(*streamReplyRows(text.constData(), RowKind::Books));
  BookModel model;
  const double resetMs = medianMs([&] { model.setBooks(rows); });
  std::printf("books %d  reply %.1f MiB\n", books, text.size() / 1048576.0);
  std::printf("rows from the text %.0f ms  document reader %.0f ms (its parse alone %.0f ms)  ours/theirs %.2f\n",
              streamMs, documentMs, parseMs, streamMs / documentMs);
  std::printf("model reset %.0f ms\n", resetMs);
  return 0;
}
