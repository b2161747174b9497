// BookModel: roles, cover requests, cover delivery, and the byte bound of its pixmap cache; the
// byte-bounded cache itself, under both rules for its newest entry.
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include "book_model.h"
#include "byte_budget_cache.h"

namespace {

QImage cover(QColor color, int width = 187, int height = 240) {
  QImage img(width, height, QImage::Format_RGB32);
  img.fill(color);
  return img;
}

BookItem book(qint64 id, const QString& path) {
  BookItem b;
  b.id = id;
  b.title = QStringLiteral("Title %1").arg(id);
  b.author = "Herbert, Frank";
  b.path = path;
  b.series = "Dune";
  b.seriesIndex = 2.5;
  b.tags = "Fiction, SF";
  b.timestamp = "2020-01-01 00:00:00+00:00";
  b.coverHash = QStringLiteral("hash %1").arg(id);
  b.authorSort = "ignored";
  return b;
}

QList<BookItem> books(int n) {
  QList<BookItem> out;
  for (int i = 0; i < n; ++i) out.append(book(i, QStringLiteral("/lib/book %1").arg(i)));
  return out;
}

// An author or a series named `name`, its tile showing the cover of the book at `path`.
GroupItem group(const QString& name, const QString& path) { return {-1, name, {}, path, {}}; }

QColor colorAt(const QVariant& pixmap) { return pixmap.value<QPixmap>().toImage().pixelColor(0, 0); }

// One cover with its list thumbnail, as the cache counts it.
constexpr qint64 kEntryBytes = 187 * 240 * 4 + 140 * 180 * 4;

}  // namespace

class BookModelTest : public QObject {
  Q_OBJECT

 private slots:
  void staysConsistentThroughEveryChange() {
    BookModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setBooks(books(5));
    model.applyCovers({{"/lib/book 1", cover(Qt::red)}});
    model.setGroups(QList<GroupItem>{{4, "a", "1 books", {}, {}}, group("b", {})});
    model.setBooks({});
    model.applyCovers({{"/lib/book 1", cover(Qt::red)}});
  }

  void servesEveryRoleOfABookRow() {
    BookModel model;
    model.setBooks({book(42, "/lib/Dune (42)")});
    const QModelIndex i = model.index(0);
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.rowCount(i), 0);
    QCOMPARE(i.data(Qt::DisplayRole), "Title 42");
    QCOMPARE(i.data(BookModel::TitleRole), "Title 42");
    QCOMPARE(i.data(BookModel::AuthorRole), "Herbert, Frank");
    QCOMPARE(i.data(BookModel::PathRole), "/lib/Dune (42)");
    QCOMPARE(i.data(BookModel::IdRole), QVariant(qlonglong(42)));
    QCOMPARE(i.data(BookModel::SeriesRole), "Dune");
    QCOMPARE(i.data(BookModel::SeriesIndexRole), 2.5);
    QCOMPARE(i.data(BookModel::TagsRole), "Fiction, SF");
    QCOMPARE(i.data(BookModel::IsGroupRole), false);
    QCOMPARE(i.data(BookModel::TimestampRole), "2020-01-01 00:00:00+00:00");
    QVERIFY(!i.data(Qt::ToolTipRole).isValid());
    QVERIFY(!i.data(BookModel::TimestampRole + 1).isValid());
    QVERIFY(!QModelIndex().data(Qt::DisplayRole).isValid());
    QCOMPARE(BookModel::TitleRole, 257);
    QCOMPARE(BookModel::TimestampRole, 266);
  }

  // A group's tile asks for its first book's cover under that book's cover identity; a tag row
  // has no cover to ask for.
  void servesGroupRowsThatAskForTheFirstBooksCover() {
    BookModel model;
    QSignalSpy needed(&model, &BookModel::coverNeeded);
    model.setGroups(QList<GroupItem>{{7, "Herbert, Frank", "12 books", "/lib/Dune (1)", "hash 1"},
                                     {8, "Le Guin, Ursula", "3 books", {}, {}},
                                     group("Third", {})});
    QCOMPARE(model.rowCount(), 3);
    const QModelIndex author = model.index(0);
    QCOMPARE(author.data(Qt::DisplayRole), "Herbert, Frank");
    QCOMPARE(author.data(BookModel::AuthorRole), "12 books");
    QCOMPARE(author.data(BookModel::PathRole), "/lib/Dune (1)");
    QCOMPARE(author.data(BookModel::IsGroupRole), false);
    QCOMPARE(model.idAt(0), 7);
    QCOMPARE(model.idAt(1), 8);
    QCOMPARE(model.idAt(2), -1);
    QCOMPARE(model.index(2).data(BookModel::AuthorRole), "");
    QCOMPARE(model.index(2).data(BookModel::PathRole), "");
    QCOMPARE(model.index(1).data(BookModel::SeriesIndexRole), 0.0);
    QCOMPARE(needed.count(), 0);
    QVERIFY(!author.data(BookModel::CoverRole).isValid());
    QCOMPARE(needed.count(), 1);
    QCOMPARE(needed.at(0).at(0), "/lib/Dune (1)");
    QCOMPARE(needed.at(0).at(1), "hash 1");

    model.setGroups(QList<TagGroupItem>{{3, "Fantasy", "4 books"}});
    const QModelIndex tag = model.index(0);
    QCOMPARE(tag.data(Qt::DisplayRole), "Fantasy");
    QCOMPARE(tag.data(BookModel::IsGroupRole), true);
    QCOMPARE(model.idAt(0), 3);
    QVERIFY(!tag.data(Qt::DecorationRole).isValid());
    QVERIFY(!tag.data(BookModel::CoverRole).isValid());
    QCOMPARE(needed.count(), 1);  // tags have no cover to ask for
  }

  void everyMissAsksForTheCoverAgain() {
    BookModel model;
    QSignalSpy needed(&model, &BookModel::coverNeeded);
    model.setBooks({book(1, "/lib/a")});
    QVERIFY(!model.index(0).data(BookModel::CoverRole).isValid());
    QVERIFY(!model.index(0).data(Qt::DecorationRole).isValid());
    QCOMPARE(needed.count(), 2);
    QCOMPARE(needed.at(1).at(0), "/lib/a");
    QCOMPARE(needed.at(1).at(1), "hash 1");  // the cover's identity goes with its path
  }

  void deliveredCoversAreServedInBothSizes() {
    BookModel model;
    QSignalSpy needed(&model, &BookModel::coverNeeded);
    QSignalSpy changed(&model, &BookModel::dataChanged);
    model.setGroups(QList<GroupItem>{group("a", "/lib/shared"), group("b", "/lib/shared"), group("c", "/lib/other")});
    model.applyCovers({{"/lib/shared", cover(Qt::red)}, {"/lib/shared", cover(Qt::blue)}, {"", cover(Qt::green)}});

    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toModelIndex(), model.index(0));
    QCOMPARE(changed.at(0).at(1).toModelIndex(), model.index(2));
    QCOMPARE(changed.at(0).at(2).value<QList<int>>(), (QList<int>{BookModel::CoverRole, Qt::DecorationRole}));

    for (int row : {0, 1}) {
      const QPixmap full = model.index(row).data(BookModel::CoverRole).value<QPixmap>();
      const QPixmap small = model.index(row).data(Qt::DecorationRole).value<QPixmap>();
      QCOMPARE(full.size(), QSize(187, 240));
      QCOMPARE(small.height(), 180);
      QCOMPARE(small.width(), 140);
      QCOMPARE(colorAt(full), QColor(Qt::blue));  // the later image of the same path
    }
    QCOMPARE(needed.count(), 0);
    QVERIFY(!model.index(2).data(BookModel::CoverRole).isValid());
    QCOMPARE(needed.count(), 1);
  }

  void nullImageStillRepaintsEveryRow() {
    BookModel model;
    model.setBooks(books(3));
    QSignalSpy changed(&model, &BookModel::dataChanged);
    QSignalSpy needed(&model, &BookModel::coverNeeded);
    model.applyCovers({{"/lib/book 0", QImage()}});
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(1).toModelIndex(), model.index(2));
    QVERIFY(!model.index(0).data(BookModel::CoverRole).isValid());
    QCOMPARE(needed.count(), 1);
  }

  // A view repaints what it painted: covers that rows asked for change just the rows from the
  // first to the last that asked (among 100,000, a screen, not the whole list); a row that never
  // asked reads the cache when it is painted.
  void aDeliveryRepaintsTheRowsThatAskedForItsCovers() {
    BookModel model;
    QList<BookItem> rows = books(100);
    rows[60].path = rows[12].path;  // two rows showing one cover
    model.setBooks(rows);
    QSignalSpy changed(&model, &BookModel::dataChanged);
    for (int row : {12, 10, 60}) QVERIFY(!model.index(row).data(BookModel::CoverRole).isValid());
    model.applyCovers({{"/lib/book 10", cover(Qt::red)}, {"/lib/book 12", cover(Qt::blue)}});
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toModelIndex(), model.index(10));
    QCOMPARE(changed.at(0).at(1).toModelIndex(), model.index(60));
    QCOMPARE(colorAt(model.index(60).data(BookModel::CoverRole)), QColor(Qt::blue));
    QCOMPARE(colorAt(model.index(12).data(BookModel::CoverRole)), QColor(Qt::blue));
    // Asked for once: a later delivery of the same cover, which no row asked for again, goes to all.
    model.applyCovers({{"/lib/book 10", cover(Qt::green)}});
    QCOMPARE(changed.at(1).at(0).toModelIndex(), model.index(0));
    QCOMPARE(changed.at(1).at(1).toModelIndex(), model.index(99));
  }

  void coversForAnEmptyModelAreDropped() {
    BookModel model;
    QSignalSpy changed(&model, &BookModel::dataChanged);
    model.applyCovers({{"/lib/book 0", cover(Qt::red)}});
    model.applyCovers({});
    QCOMPARE(changed.count(), 0);
    model.setBooks(books(1));
    QSignalSpy needed(&model, &BookModel::coverNeeded);
    QVERIFY(!model.index(0).data(BookModel::CoverRole).isValid());
    QCOMPARE(needed.count(), 1);
  }

  void resetEmptiesTheCovers() {
    BookModel model;
    model.setBooks(books(2));
    model.applyCovers({{"/lib/book 0", cover(Qt::red)}});
    QVERIFY(model.index(0).data(BookModel::CoverRole).isValid());
    model.setBooks(books(2));
    QCOMPARE(model.coverCacheBytes(), 0);
    QSignalSpy needed(&model, &BookModel::coverNeeded);
    QVERIFY(!model.index(0).data(BookModel::CoverRole).isValid());
    model.applyCovers({{"/lib/book 0", cover(Qt::red)}});
    model.setGroups(QList<GroupItem>{group("g", "/lib/book 0")});
    QVERIFY(!model.index(0).data(Qt::DecorationRole).isValid());
    QCOMPARE(needed.count(), 2);
  }

  void bookAtGivesTheRowOrDefaults() {
    BookModel model;
    model.setBooks({book(42, "/lib/x")});
    const BookItem b = model.bookAt(0);
    QCOMPARE(b.id, 42);
    QCOMPARE(b.title, "Title 42");
    QCOMPARE(b.path, "/lib/x");
    QCOMPARE(b.seriesIndex, 2.5);
    QCOMPARE(b.tags, "Fiction, SF");
    QCOMPARE(b.coverHash, "");  // a row gives no cover identity back
    QCOMPARE(b.authorSort, "");
    QVERIFY(!b.hasCover);
    for (int row : {-1, 1}) {
      QCOMPARE(model.bookAt(row).id, -1);
      QCOMPARE(model.bookAt(row).title, "");
      QCOMPARE(model.idAt(row), -1);
    }
  }

  void cacheStaysWithinItsBudgetLeastRecentlyUsedFirst() {
    BookModel model(nullptr, 3 * kEntryBytes);
    model.setBooks(books(10));
    QSignalSpy needed(&model, &BookModel::coverNeeded);
    model.applyCovers({{"/lib/book 0", cover(Qt::red)}, {"/lib/book 1", cover(Qt::red)},
                       {"/lib/book 2", cover(Qt::red)}});
    QCOMPARE(model.coverCacheBytes(), 3 * kEntryBytes);

    // Painting book 0 renews it, so book 1 is the oldest when book 3 arrives.
    QVERIFY(model.index(0).data(BookModel::CoverRole).isValid());
    model.applyCovers({{"/lib/book 3", cover(Qt::blue)}});
    QCOMPARE(model.coverCacheBytes(), 3 * kEntryBytes);
    QVERIFY(model.index(0).data(Qt::DecorationRole).isValid());
    QVERIFY(model.index(3).data(BookModel::CoverRole).isValid());
    QCOMPARE(needed.count(), 0);
    QVERIFY(!model.index(1).data(BookModel::CoverRole).isValid());
    QCOMPARE(needed.count(), 1);
    QCOMPARE(needed.at(0).at(0), "/lib/book 1");

    // A cover evicted and delivered again is painted as before.
    model.applyCovers({{"/lib/book 1", cover(Qt::green)}});
    QCOMPARE(colorAt(model.index(1).data(BookModel::CoverRole)), QColor(Qt::green));

    // Replacing a cover counts its bytes once.
    model.applyCovers({{"/lib/book 1", cover(Qt::green)}});
    QCOMPARE(model.coverCacheBytes(), 3 * kEntryBytes);
  }

  void scrollingALargeListKeepsMemoryFlat() {
    BookModel model(nullptr, 20 * kEntryBytes);
    model.setBooks(books(2000));
    for (int first = 0; first < 2000; first += 50) {
      QList<std::pair<QString, QImage>> batch;
      for (int row = first; row < first + 50; ++row) batch.append({QStringLiteral("/lib/book %1").arg(row), cover(Qt::red)});
      model.applyCovers(batch);
      QVERIFY(model.coverCacheBytes() <= 20 * kEntryBytes);
    }
    QVERIFY(model.index(1999).data(BookModel::CoverRole).isValid());
    QVERIFY(!model.index(0).data(BookModel::CoverRole).isValid());
  }

  void aCoverLargerThanTheBudgetIsStillShown() {
    BookModel model(nullptr, kEntryBytes / 2);
    model.setBooks(books(2));
    model.applyCovers({{"/lib/book 0", cover(Qt::red)}, {"/lib/book 1", cover(Qt::blue)}});
    QVERIFY(!model.index(0).data(BookModel::CoverRole).isValid());
    QCOMPARE(colorAt(model.index(1).data(BookModel::CoverRole)), QColor(Qt::blue));
    QCOMPARE(model.coverCacheBytes(), kEntryBytes);
  }

  // ---- ByteBudgetCache ----

  // The least recently used go first once the total passes the budget; a hit renews an entry,
  // a key put in again is counted once, and a new budget holds from the next insert.
  void theCacheKeepsToItsByteBudget() {
    ByteBudgetCache<QString, int> cache(100, NewestEntry::MayBeEvicted);
    cache.insert("a", 1, 40);
    cache.insert("b", 2, 40);
    QVERIFY(cache.find("a"));  // now the most recently used
    cache.insert("c", 3, 40);
    QVERIFY(!cache.contains("b"));
    QVERIFY(cache.contains("a") && cache.contains("c"));
    QCOMPARE(cache.bytes(), 80);
    cache.insert("a", 4, 10);
    QCOMPARE(*cache.find("a"), 4);
    QCOMPARE(cache.bytes(), 50);
    QCOMPARE(cache.size(), 2);
    QVERIFY(!cache.find("b"));
    cache.setBudget(45);
    QCOMPARE(cache.bytes(), 50);
    cache.insert("d", 5, 5);
    QVERIFY(!cache.contains("c"));
    QCOMPARE(cache.bytes(), 15);
  }

  // An entry larger than the whole budget pushes out every other; it stays itself only when the
  // newest entry is always served.
  void anEntryOverTheWholeBudget_data() {
    QTest::addColumn<bool>("newestStays");
    QTest::newRow("the newest stays") << true;
    QTest::newRow("the newest may go") << false;
  }
  void anEntryOverTheWholeBudget() {
    QFETCH(bool, newestStays);
    ByteBudgetCache<QString, int> cache(100, newestStays ? NewestEntry::Stays : NewestEntry::MayBeEvicted);
    cache.insert("a", 1, 40);
    cache.insert("big", 2, 150);
    QVERIFY(!cache.contains("a"));
    QCOMPARE(cache.contains("big"), newestStays);
    QCOMPARE(cache.bytes(), newestStays ? 150 : 0);
    cache.insert("small", 3, 10);
    QVERIFY(!cache.contains("big"));
    QCOMPARE(cache.bytes(), 10);
  }
};

QTEST_MAIN(BookModelTest)
#include "book_model_test.moc"
