// The bridge, the rows and the model against the real core's shared library and a generated
// Calibre library: what the views would show is what the library holds.
#include <map>
#include <memory>
#include <set>

#include <QAbstractItemModelTester>
#include <QImage>
#include <QJsonArray>
#include <QTest>

#include "app_settings.h"
#include "book_model.h"
#include "calibre_fixture.h"
#include "library_bridge.h"
#include "store_testing.h"
#include "temp_dir.h"
#include "test_images.h"

using namespace shelvix::testing;

namespace {

QString str(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

// Tags as a set, however they were joined and split on the way.
std::set<QString> tagSet(const QString& joined) {
  // Splitting an empty text yields one empty piece, which is skipped so that a book without tags
  // gives an empty set.
  std::set<QString> out;
  for (const QString& t : joined.split(QStringLiteral(", "))) {
    if (!t.isEmpty()) out.insert(t);
  }
  return out;
}

// Joins first and then splits like the other overload, so a tag that itself contains ", " falls
// apart the same way on both sides: {"a, b", "c"} becomes {a, b, c}.
std::set<QString> tagSet(const std::vector<std::string>& tags) {
  QStringList joined;
  for (const auto& t : tags) joined.append(qs(t));
  return tagSet(joined.join(QStringLiteral(", ")));
}

// A series index as the core stores it: a 32-bit float.
double asStored(const std::optional<double>& index) { return double(float(index.value_or(0))); }

}  // namespace

class RealCoreTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home;  // the core's data folder and cover cache live under it
  CalibreFixture library;
  QString request;

  // QVERIFY2 expands to a bare return, which a function with a result cannot contain, so the
  // lambda takes it. After a failed reply the test is marked as failed, but the payload is still
  // returned and the caller goes on.
  QJsonValue call(const CoreReply& reply) {
    [&] { QVERIFY2(reply.ok, qPrintable(reply.error)); }();
    return reply.payload;
  }

  // Relies on the fixture numbering its books from 1 without gaps and in order: id 3 is books[2].
  // An id outside the library makes at() throw.
  const FixtureBook& book(qint64 id) const { return library.books.at(size_t(id - 1)); }
  QString folder(const FixtureBook& b) const { return str(library.root / b.path); }

 private slots:
  // Runs once for the whole class. The test functions share this library and request and only read
  // them, so they do not depend on each other's order.
  void initTestCase() {
    home = std::make_unique<TempHome>();
    CalibreFixtureSpec spec;
    spec.books = 60;
    // A fixed seed keeps the generated library the same from run to run.
    spec.seed = 7;
    spec.cover = [](const FixtureBook& b) -> std::optional<std::string> {
      // Only ids divisible by 3 get a cover, 20 of the 60 books. The cover test picks books 3 and
      // 4 by this rule.
      if (b.id % 3) return std::nullopt;
      return make_test_image({.width = 600, .height = 900});
    };
    library = write_calibre_library(home->path() / "Calibre Library", spec);
    request = localLibrary(library.root).buildLibraryRequest(false, false);
  }

  void cleanupTestCase() { home.reset(); }

  void decodesTheVersionReply() {
    QCOMPARE(call(coreVersion()), QJsonValue(QJsonObject{{"version", "0.1.0"}}));
  }

  void bookListRowsAreTheLibrarysBooks() {
    const QList<BookItem> rows = parseBooks(call(coreListBooks(request, false, false, true)));
    QCOMPARE(rows.size(), qsizetype(library.books.size()));
    // Together with the row count, the set of ids rules out a book listed twice in place of one
    // left out.
    std::set<qint64> seen;
    for (const BookItem& row : rows) {
      const FixtureBook& b = book(row.id);
      seen.insert(row.id);
      QCOMPARE(row.title, qs(b.title));
      // The list shows the sort form of the author, not the names, and "?" where the library has
      // none.
      QCOMPARE(row.author, b.author_sort ? qs(*b.author_sort) : QStringLiteral("?"));
      QCOMPARE(row.path, folder(b));
      QCOMPARE(row.hasCover, b.has_cover);
      QCOMPARE(row.series, b.series ? qs(*b.series) : QString());
      // The library holds a double and the core a 32-bit float, so the expected value is narrowed
      // first; an index such as 0.1 would not compare equal otherwise. A missing index is 0.
      QCOMPARE(row.seriesIndex, asStored(b.series_index));
      QCOMPARE(tagSet(row.tags), tagSet(b.tags));
      QCOMPARE(row.timestamp, qs(b.timestamp));
    }
    QCOMPARE(seen.size(), library.books.size());

    BookModel model;
    // Attached while the model is still empty, so that it also watches the change signals that
    // setBooks causes.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setBooks(rows);
    QCOMPARE(model.rowCount(), rows.size());
    for (int r : {0, int(rows.size()) - 1}) {
      const QModelIndex i = model.index(r);
      QCOMPARE(i.data(BookModel::IdRole).toLongLong(), rows[r].id);
      QCOMPARE(i.data(Qt::DisplayRole).toString(), qs(book(rows[r].id).title));
      QCOMPARE(i.data(BookModel::PathRole).toString(), folder(book(rows[r].id)));
      QCOMPARE(model.bookAt(r).id, rows[r].id);
    }
  }

  void authorsAndTheirBooks() {
    const QList<GroupItem> authors = parseGroups(call(coreBrowse(request, "authors", false, false)));
    // A book with several authors counts once under each of them. The sets drop repeats and make
    // the comparison with the drill-down independent of order.
    std::map<QString, std::set<qint64>> booksByAuthor;
    for (const FixtureBook& b : library.books)
      for (const auto& name : b.authors) booksByAuthor[qs(name)].insert(b.id);
    QCOMPARE(authors.size(), qsizetype(booksByAuthor.size()));

    for (const GroupItem& author : authors) {
      // at() throws for a name that the library does not have, so an invented author ends the
      // test. The label is plain "%1 books" for a single book too: "1 books".
      const auto& ids = booksByAuthor.at(author.name);
      QCOMPARE(author.countLabel, QStringLiteral("%1 books").arg(ids.size()));
      std::set<QString> folders;
      for (qint64 id : ids) folders.insert(folder(book(id)));
      // Any of the author's books will do; which one comes first is not pinned down.
      QVERIFY(folders.count(author.firstBookPath));
    }

    // The drill into the first author lists exactly that author's books.
    const GroupItem& first = authors.first();
    // The drill-down goes through the same browse call, with the author's id appended to the
    // category after a colon.
    const QString drill = QStringLiteral("author_books:%1").arg(first.id);
    std::set<qint64> drilled;
    for (const BookItem& b : parseBooks(call(coreBrowse(request, drill, false, false)))) {
      drilled.insert(b.id);
      QCOMPARE(b.hasCover, book(b.id).has_cover);  // a drill-down says it by the cover's hash
      QCOMPARE(b.path, folder(book(b.id)));
    }
    QCOMPARE(drilled, booksByAuthor.at(first.name));

    BookModel model;
    model.setGroups(authors);
    QCOMPARE(model.index(0).data(Qt::DisplayRole).toString(), first.name);
    QCOMPARE(model.index(0).data(BookModel::AuthorRole).toString(), first.countLabel);
    QCOMPARE(model.index(0).data(BookModel::PathRole).toString(), first.firstBookPath);
    QCOMPARE(model.idAt(0), first.id);
  }

  void seriesAndTags() {
    // Counts taken straight from the fixture are the reference for the labels and, for the first
    // tag, for the number of search hits.
    std::map<QString, int> seriesCount, tagCount;
    for (const FixtureBook& b : library.books) {
      if (b.series) ++seriesCount[qs(*b.series)];
      for (const auto& t : b.tags) ++tagCount[qs(t)];
    }
    const QList<GroupItem> series = parseGroups(call(coreBrowse(request, "series", false, true)));
    QCOMPARE(series.size(), qsizetype(seriesCount.size()));
    for (const GroupItem& s : series) QCOMPARE(s.countLabel, QStringLiteral("%1 books").arg(seriesCount.at(s.name)));

    const QList<TagGroupItem> tags = parseTagGroups(call(coreBrowse(request, "tags", false, false)));
    QCOMPARE(tags.size(), qsizetype(tagCount.size()));
    for (const TagGroupItem& t : tags) QCOMPARE(t.countLabel, QStringLiteral("%1 books").arg(tagCount.at(t.name)));

    // A tag drill is a search by that tag, whole.
    const TagGroupItem& tag = tags.first();
    const QJsonObject params{{"tag", tag.name}, {"tag_exact", true}, {"sort_descending", false}};
    std::set<qint64> found;
    for (const BookItem& b : parseBooks(call(coreSearch(request, params)))) {
      found.insert(b.id);
      // tagSet splits a tag that contains ", ", so its whole name can never be in the set. Such a
      // tag is let through here, and the hit count below still covers it.
      QVERIFY(tagSet(b.tags).count(tag.name) || tag.name.contains(", "));
    }
    QCOMPARE(found.size(), size_t(tagCount.at(tag.name)));

    BookModel model;
    model.setGroups(tags);
    QCOMPARE(model.index(0).data(BookModel::IsGroupRole).toBool(), true);
    // A group row answers the cover role with an invalid variant, so a view can tell that there is
    // no picture to draw.
    QVERIFY(!model.index(0).data(BookModel::CoverRole).isValid());
  }

  void searchFindsABookByItsTitle() {
    const FixtureBook& b = library.books.at(10);
    const QJsonObject params{{"title", qs(b.title)}};
    // Other books may match the same title, so the test asks only that the wanted one is among the
    // hits, and that each hit carries its right folder.
    std::set<qint64> found;
    for (const BookItem& row : parseBooks(call(coreSearch(request, params)))) {
      found.insert(row.id);
      QCOMPARE(row.path, folder(book(row.id)));
    }
    QVERIFY(found.count(b.id));
  }

  void detailsOfEachBook() {
    for (const FixtureBook& b : library.books) {
      const DetailItem d = DetailItem::fromJson(call(coreBookDetails(request, b.id)).toObject());
      QCOMPARE(d.id, b.id);
      QCOMPARE(d.title, qs(b.title));
      // The details give one author as text while the book may have several, so any of its names
      // is accepted.
      QVERIFY(std::count(b.authors.begin(), b.authors.end(), d.author.toStdString()));
      QCOMPARE(d.series, b.series ? qs(*b.series) : QString());
      QCOMPARE(d.seriesIndex, asStored(b.series_index));
      QCOMPARE(d.publisher, b.publisher ? qs(*b.publisher) : QString());
      QCOMPARE(d.isbn, b.isbn ? qs(*b.isbn) : QString());
      QCOMPARE(tagSet(d.tags), tagSet(b.tags));
      // Comments must arrive without their paragraph markup; only the opening tag is looked for.
      if (b.comment) QVERIFY(!d.comments.contains("<p>"));
    }
  }

  void coreErrorsArriveAsTheirText() {
    // Far above the 60 ids of the fixture, so the library opens and the lookup itself has to fail.
    // The second half takes the other path, where there is no library to open.
    const CoreReply unknown = coreBookDetails(request, 999999);
    QVERIFY(!unknown.ok);
    QVERIFY(!unknown.error.isEmpty());
    const AppSettings missing = localLibrary(home->path() / "no such library");
    const CoreReply bad = coreListBooks(missing.buildLibraryRequest(true, false), false, false, true);
    QVERIFY(!bad.ok);
    QVERIFY2(bad.error.contains("Calibre"), qPrintable(bad.error));
  }

  void coverThumbnailReachesTheModel() {
    const FixtureBook& withCover = book(3);
    const FixtureBook& without = book(4);
    // Guards the choice of books: if the cover rule in initTestCase changes, the test stops here
    // and not at a puzzling image size.
    QVERIFY(withCover.has_cover && !without.has_cover);
    const QString path = folder(withCover);

    const QImage image = QImage::fromData(coreCover(request, path, {}, 187, 240));
    // The 600 by 900 cover is fitted into 187 by 240 with its proportions kept. Height is the
    // tighter limit, 240 / 900 against 187 / 600, so the width becomes 600 * 240 / 900 = 160.
    QCOMPARE(image.size(), QSize(160, 240));
    QVERIFY(coreCover(request, folder(without), {}, 187, 240).isEmpty());

    BookModel model;
    model.setBooks(parseBooks(call(coreListBooks(request, false, false, true))));
    // Covers are matched to rows by the book's folder, so the path must be the very text that the
    // list reply gave, which bookListRowsAreTheLibrarysBooks checks.
    model.applyCovers({{path, image}});
    // The place of book 3 in the list is not assumed, so its row is looked up by id.
    int row = 0;
    while (model.idAt(row) != withCover.id) ++row;
    QCOMPARE(model.index(row).data(BookModel::CoverRole).value<QPixmap>().size(), QSize(160, 240));
    // The same cover is served in two sizes: the cover role gives it as applied, 240 high, and the
    // decoration role gives it 180 high.
    QCOMPARE(model.index(row).data(Qt::DecorationRole).value<QPixmap>().height(), 180);
  }
};

// QPixmap needs a GUI application object, which the guiless variant of this macro would not
// create.
QTEST_MAIN(RealCoreTest)
#include "real_core_test.moc"
