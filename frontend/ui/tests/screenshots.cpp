// Saves a PNG of each window of this library, in the light and the dark theme, over a
// generated library with covers: for a person to look at, not for a pass or fail.
// Usage: ui_screenshots OUTPUT_FOLDER
#include <cstdio>

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include "about_dialog.h"
#include "book_delegates.h"
#include "book_info_dialog.h"
#include "book_model.h"
#include "calibre_fixture.h"
#include "help_dialog.h"
#include "library_bridge.h"
#include "search_dialog.h"
#include "shelvix_store.h"
#include "store_testing.h"
#include "temp_dir.h"
#include "theme.h"

using namespace shelvix::testing;

namespace {

// A plausible book jacket: a coloured board, a band, the title and the author.
std::string drawCover(const FixtureBook& b) {
  static const QColor boards[] = {{0x8e, 0x24, 0x2f}, {0x1f, 0x4e, 0x79}, {0x2e, 0x6b, 0x3f}, {0x5b, 0x3a, 0x78},
                                  {0xb3, 0x6b, 0x12}, {0x24, 0x5d, 0x66}, {0x3c, 0x3c, 0x46}, {0x9c, 0x3d, 0x62}};
  // The colour follows from the id, so a book has the same jacket in both themes and in every run.
  // Id 9 gives 9 % 8 = 1, the second board.
  const QColor board = boards[b.id % 8];
  QImage img(600, 900, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 600, 900);
  g.setColorAt(0, board.lighter(125));
  g.setColorAt(1, board.darker(140));
  p.fillRect(img.rect(), g);
  p.fillRect(QRect(0, 560, 600, 14), QColor(255, 255, 255, 160));
  p.setPen(QPen(QColor(255, 255, 255, 110), 6));
  p.drawRect(QRect(36, 36, 528, 828));
  QFont serif(QStringLiteral("DejaVu Serif"));
  serif.setPixelSize(64);
  serif.setBold(true);
  p.setFont(serif);
  p.setPen(Qt::white);
  p.drawText(QRect(70, 110, 460, 420), Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextWordWrap,
             QString::fromStdString(b.title));
  QFont sans(QStringLiteral("DejaVu Sans"));
  sans.setPixelSize(34);
  p.setFont(sans);
  p.drawText(QRect(60, 620, 480, 200), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
             QString::fromStdString(b.authors.empty() ? std::string() : b.authors.front()));
  // Painting has to be finished before save() reads the image.
  p.end();
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "JPEG", 88);
  return bytes.toStdString();
}

// Holds the folder, the theme name of the current round and whether a write has failed. main()
// sets the theme before the windows of a round are saved, since it becomes part of each file name.
class Shooter {
 public:
  explicit Shooter(QString folder) : dir(std::move(folder)) {}

  // Shows the widget, lets the event loop run for 60 ms so that layout and pending updates settle,
  // then grabs it. "grid" in the dark round becomes grid-dark.png. A failed write is reported and
  // remembered, and the remaining pictures are still taken.
  void save(QWidget& w, const QString& name) {
    w.show();
    QTest::qWait(60);
    const QString path = dir + "/" + name + "-" + theme + ".png";
    if (!w.grab().save(path)) {
      std::fprintf(stderr, "could not write %s\n", qPrintable(path));
      failed = true;
    }
    w.hide();
  }

  QString dir, theme;
  bool failed = false;
};

// Fills the model in two steps: the rows first, then all covers in one call, matched to the rows
// by path. When the listing fails, the model stays as it was.
void loadBooks(BookModel& model, const AppSettings& settings) {
  const QString request = settings.buildLibraryRequest(false, false);
  const CoreReply reply = coreListBooks(request, true, false, true);
  if (!reply.ok) {
    std::fprintf(stderr, "list failed: %s\n", qPrintable(reply.error));
    return;
  }
  const QList<BookItem> books = parseBooks(reply.payload);
  model.setBooks(books);
  QList<std::pair<QString, QImage>> covers;
  for (const BookItem& b : books) {
    const QByteArray bytes = coreCover(request, b.path, b.coverHash, 187, 240);
    // A book without cover bytes gets no entry in the list, so the model is told nothing about it.
    if (!bytes.isEmpty()) covers.append({b.path, QImage::fromData(bytes)});
  }
  model.applyCovers(covers);
}

// The details of the book with the most to show (a series, a cover, tags, a description),
// through a real store.
struct DetailShot {
  BookItem book;
  DetailItem detail;
  QPixmap cover;
};

// Asks the store for the details of each book that has a cover, one at a time, and keeps the
// highest score. Books without a cover, refused requests and answers that take over 20 seconds are
// passed over. If none is left, the returned shot is empty.
DetailShot detailShot(const AppSettings& settings, ShelvixStore& store, const BookModel& books) {
  store.setSettings(settings);
  DetailShot shot;
  int best = -1;
  for (int row = 0; row < books.rowCount(); ++row) {
    const BookItem b = books.bookAt(row);
    const QPixmap cover = books.index(row).data(BookModel::CoverRole).value<QPixmap>();
    if (cover.isNull()) continue;
    // The spy has to exist before the request, or an early signal would be missed. Each book has
    // its own spy, so the first entry belongs to this request.
    QSignalSpy ready(&store, &ShelvixStore::detailReady);
    if (!store.requestDetail(b.id) || !ready.wait(20000)) continue;
    const DetailItem d = ready.takeFirst().at(0).value<DetailItem>();
    // The most fields first; among equals, the description of the most lines.
    const int score = (!d.series.isEmpty() + !d.tags.isEmpty() + !d.comments.isEmpty() + !d.publisher.isEmpty()) * 100 +
                      int(d.comments.count(QLatin1Char('\n')));
    // Starting from -1 lets a book with score 0 be chosen. The strict comparison keeps the earlier
    // row on a tie.
    if (score > best) {
      best = score;
      shot = {b, d, cover};
    }
  }
  return shot;
}

void setUpView(QListView& view, BookModel& model, bool grid) {
  view.setModel(&model);
  if (grid) {
    view.setViewMode(QListView::IconMode);
    view.setResizeMode(QListView::Adjust);
    view.setMovement(QListView::Static);
    view.setUniformItemSizes(true);
    view.setSpacing(6);
    // The view does not take ownership in setItemDelegate(); it deletes the delegate because it is
    // the parent.
    view.setItemDelegate(new TileDelegate(&view));
  } else {
    view.setItemDelegate(new ListDelegate(&view));
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setUniformItemSizes(true);
  }
  view.setMouseTracking(true);
  view.resize(grid ? 1080 : 900, 680);
}

}  // namespace

int main(int argc, char** argv) {
  // Has to be set before QApplication is constructed, which is when the platform plugin is chosen.
  // A value already set by the caller is kept, so the windows can also be shown on a real screen.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  QDir().mkpath(QString::fromLocal8Bit(argv[1]));
  Shooter shoot(QString::fromLocal8Bit(argv[1]));

  TempHome home;
  CalibreFixtureSpec spec;
  spec.books = 30;
  spec.seed = 11;
  spec.cover = [](const FixtureBook& b) -> std::optional<std::string> {
    // Leaves every seventh id without a cover, so the pictures also show how such books are drawn.
    if (b.id % 7 == 0) return std::nullopt;
    return drawCover(b);
  };
  const CalibreFixture library = write_calibre_library(home.path() / "Calibre Library", spec);
  const AppSettings settings = localLibrary(library.root);

  BookModel books, tags;
  loadBooks(books, settings);
  QList<TagGroupItem> tagRows;
  for (const char* t : {"Adventure", "Classics", "Espionage", "Fantasy", "History", "Mystery", "Poetry", "Science Fiction"}) {
    // Counts from 1 and gives each tag a different number: "Adventure" shows 1 * 3 + 1 = 4 books,
    // "Science Fiction" as the eighth shows 25.
    const qsizetype n = tagRows.size() + 1;
    tagRows.append({-1, QString::fromUtf8(t), QStringLiteral("%1 books").arg(n * 3 + 1)});
  }
  tags.setGroups(tagRows);

  ShelvixStore store(nullptr);
  // Chosen once, ahead of the theme loop, so the light and the dark picture show the same book.
  const DetailShot details = detailShot(settings, store, books);

  for (const char* theme : {"light", "dark"}) {
    shoot.theme = QString::fromLatin1(theme);
    // Applied before the windows of the round are built. The blocks below create fresh widgets
    // each time, so none is carried over from the other theme.
    applyTheme(shoot.theme == "dark" ? kThemeDark : kThemeLight);
    {
      QListView grid;
      setUpView(grid, books, true);
      shoot.save(grid, "grid");
      QListView tagGrid;
      setUpView(tagGrid, tags, true);
      tagGrid.resize(1080, 340);
      shoot.save(tagGrid, "tags");
      QListView list;
      setUpView(list, books, false);
      shoot.save(list, "list");
    }
    {
      SearchDialog search(settings, nullptr);
      // The form loads its pickers on the global pool. The pool has to finish, and the event loop
      // has to run for a moment, before the lists are in the form.
      QThreadPool::globalInstance()->waitForDone();
      QTest::qWait(30);
      search.findChild<QLineEdit*>("author")->setText("Le Guin");
      shoot.save(search, "search");
    }
    {
      // The store's signals are emitted by hand below, so the dialog shows the states of a copy
      // without any device being contacted.
      BookInfoDialog dialog(details.book, details.detail, &store, nullptr);
      dialog.setCover(details.cover);
      // Halfway through a copy to the device.
      emit store.koboProgress(details.book.title, 2621440, 10485760);
      shoot.save(dialog, "details");
      // The longest failure the store reports: cut to the dialog's width.
      emit store.koboOutcome(KoboReply{});
      emit store.statusChanged(QStringLiteral("Kobo failed: Kobo is sleeping or unreachable at 192.168.1.20 — press "
                                              "power button to wake, then try again. (ssh: connect timed out)"),
                               true, false);
      shoot.save(dialog, "details-long-status");
    }
    {
      AboutDialog about(nullptr);
      shoot.save(about, "about");
    }
    {
      HelpDialog help(nullptr);
      shoot.save(help, "help");
    }
  }
  // One failed picture is enough for exit code 1; a wrong call has already returned 2.
  return shoot.failed ? 1 : 0;
}
