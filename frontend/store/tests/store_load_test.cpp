// ShelvixStore's load pipeline and navigation, with no windows, against the real core and a
// generated library: generations, the time-out, stale results, dropped requests, and what the
// model holds after each navigation; and the loads part on its own. A hook on the load's worker
// holds a load in flight.
#include <map>
#include <memory>
#include <set>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include "calibre_fixture.h"
#include "shelvix_store.h"
#include "store_testing.h"
#include "temp_dir.h"

using namespace shelvix::testing;

// Lets LoadKind travel in a QVariant, which the data table of
// aFreshReloadAskedForDuringALoadRunsAfterIt needs for its "kind" column.
Q_DECLARE_METATYPE(LoadKind)

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QStringList linesWith(const QStringList& lines, const QString& part) { return lines.filter(part); }

// Ids in row order with repeats kept, so a caller can check order and spot a book listed twice;
// idSet loses both.
QList<qint64> rowIds(const BookModel& model) {
  QList<qint64> ids;
  for (int r = 0; r < model.rowCount(); ++r) ids << model.idAt(r);
  return ids;
}

}  // namespace

// Expected results come from the in-memory fixture and actual ones from the core reading the
// generated database, so the two must describe the same books. The library is built once in
// initTestCase and shared. Each test makes its own store or LibraryLoads, so generation numbers
// start again from 0 and can be compared exactly.
class StoreLoadTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home;
  // The in-memory picture of the database. A change made to the database by SQL must be repeated
  // here, or the expected sets no longer match what the core lists; trickyTag is the exception,
  // kept apart in trickyBooks.
  CalibreFixture library;
  // Settings that point at the generated library. Tests that need other settings change a copy,
  // because later tests start from this one.
  AppSettings local;
  // A tag whose name looks like a drill key of an author.
  const QString trickyTag = QStringLiteral("author_books:1");
  // The ids that initTestCase links to trickyTag by SQL. The tag is not added to library.books, so
  // a test that counts tags from the fixture has to add these two itself.
  std::set<qint64> trickyBooks{5, 6};

  // A new store has started no load, so the first reload of a test is generation 1.
  std::unique_ptr<ShelvixStore> makeStore() { return storeOver(local); }

  // Computes the expected ids from the fixture without asking the core, so a wrong query in the
  // core cannot also make the expectation wrong.
  std::set<qint64> booksWhere(const std::function<bool(const FixtureBook&)>& pred) const {
    std::set<qint64> out;
    for (const FixtureBook& b : library.books)
      if (pred(b)) out.insert(b.id);
    return out;
  }

  // Order and repeats are lost here: rows 8, 8, 3 give the set {3, 8}. Where a repeated row
  // matters, compare the size of rowIds as well.
  static std::set<qint64> idSet(const BookModel& model) {
    const QList<qint64> ids = rowIds(model);
    return {ids.begin(), ids.end()};
  }

 private slots:
  // The home comes first because the library is written under its path. The SQL edits and the
  // matching edits of library.books follow, before a store reads either.
  void initTestCase() {
    home = std::make_unique<TempHome>();
    CalibreFixtureSpec spec;
    // The steps below need at least eight books: they link books 5 to 8 by id and edit
    // library.books up to index 7.
    spec.books = 40;
    spec.seed = 11;
    library = write_calibre_library(home->path() / "Calibre Library", spec);
    // The links look the tag up by name, so they hold whatever id the database gives the new tag.
    calibre_sql(library.db, "INSERT INTO tags(name) VALUES('author_books:1');"
                            "INSERT INTO books_tags_link(book, tag) SELECT 5, id FROM tags WHERE name = 'author_books:1';"
                            "INSERT INTO books_tags_link(book, tag) SELECT 6, id FROM tags WHERE name = 'author_books:1';");
    // "Urban Fantasy" beside "Fantasy": book 7 carries only the first; book 8 is Fantasy, by its
    // own author and then book 1's.
    calibre_sql(library.db, "INSERT OR IGNORE INTO tags(name) VALUES ('Fantasy'), ('Urban Fantasy');"
                            "DELETE FROM books_tags_link WHERE book = 7 AND tag = (SELECT id FROM tags WHERE name = 'Fantasy');"
                            "INSERT OR IGNORE INTO books_tags_link(book, tag) SELECT 7, id FROM tags WHERE name = 'Urban Fantasy';"
                            "INSERT OR IGNORE INTO books_tags_link(book, tag) SELECT 8, id FROM tags WHERE name = 'Fantasy';"
                            "INSERT OR IGNORE INTO books_authors_link(book, author) "
                            "SELECT 8, author FROM books_authors_link WHERE book = 1 ORDER BY id LIMIT 1;");
    // Removing the tag before adding it leaves exactly one copy, whether or not the generator had
    // already given it to the book. That matches INSERT OR IGNORE in the SQL; a second copy would
    // make the tag's expected count one too high.
    const auto carry = [](FixtureBook& b, const std::string& tag, bool carries) {
      std::erase(b.tags, tag);
      if (carries) b.tags.push_back(tag);
    };
    // The list is indexed from 0 and the ids from 1, so library.books[6] is book 7 of the SQL and
    // library.books[7] is book 8.
    carry(library.books[6], "Fantasy", false);
    carry(library.books[6], "Urban Fantasy", true);
    carry(library.books[7], "Fantasy", true);
    FixtureBook& twoAuthors = library.books[7];
    const FixtureBook& first = library.books[0];
    // Adds book 1's first author only if book 8 lacks it, as INSERT OR IGNORE does. It goes at the
    // end, so authors[0] stays book 8's own author, which the tag drill test expects to see. The
    // names and their sort forms are parallel lists and must grow together.
    if (std::count(twoAuthors.authors.begin(), twoAuthors.authors.end(), first.authors[0]) == 0) {
      twoAuthors.authors.push_back(first.authors[0]);
      twoAuthors.author_sorts.push_back(first.author_sorts[0]);
    }
    // If the generator had given books 1 and 8 the same single author, nothing would have been
    // added, and the check that a book is not listed once per author would prove nothing. Setup
    // fails here instead.
    QVERIFY(twoAuthors.authors.size() > 1);
    local = localLibrary(library.root);
  }

  void cleanupTestCase() { home.reset(); }

  // Each case reads only its own lines of errors.log.
  void init() { QFile::remove(dataFolderPath() + QStringLiteral("/errors.log")); }

  // Follows one load from start to end: loading goes on and then off, the count is announced once,
  // and the generation moves on by one for each load.
  void aReloadFillsTheModelWithTheBookList() {
    auto store = makeStore();
    QSignalSpy counts(store.get(), &ShelvixStore::countsChanged);
    QSignalSpy loading(store.get(), &ShelvixStore::loadingChanged);
    store->reload();
    // The loading state must already be on when reload returns. Otherwise waitIdle could find the
    // store idle before the load had begun.
    QVERIFY(store->isLoading());
    QVERIFY(waitIdle(*store));
    QCOMPARE(store->model()->rowCount(), int(library.books.size()));
    QCOMPARE(counts.size(), 1);
    QCOMPARE(counts.first().first().toString(), QStringLiteral("%1 books").arg(library.books.size()));
    QCOMPARE(loading.size(), 2);
    QCOMPARE(loading.at(0).first().toBool(), true);
    QCOMPARE(loading.at(1).first().toBool(), false);
    QCOMPARE(store->loads().generation(), 1);
    store->reload();
    QVERIFY(waitIdle(*store));
    QCOMPARE(store->loads().generation(), 2);
  }

  // setInitialView changes the mode and sort at once but leaves loading to a later call, so a
  // saved view can be restored before the first load. Generation 0 shows that no load was started.
  void theConstructorStartsNoLoadAndSetInitialViewEmitsNothing() {
    auto store = makeStore();
    QSignalSpy loading(store.get(), &ShelvixStore::loadingChanged);
    QSignalSpy counts(store.get(), &ShelvixStore::countsChanged);
    QCOMPARE(store->mode(), ShelvixStore::ModeBooks);
    QCOMPARE(store->sort(), ShelvixStore::SortNewest);
    store->setInitialView(ShelvixStore::ModeSeries, ShelvixStore::SortZtoA);
    QCOMPARE(store->mode(), ShelvixStore::ModeSeries);
    QCOMPARE(store->sort(), ShelvixStore::SortZtoA);
    // Gives a load or signal that was wrongly queued time to show itself; checking at once would
    // miss it.
    QTest::qWait(50);
    QCOMPARE(loading.size(), 0);
    QCOMPARE(counts.size(), 0);
    QCOMPARE(store->loads().generation(), 0);
  }

  // Each sort order gives the core its flags; the rows come back in the order they ask for.
  void sortOrdersOfTheBookList() {
    auto store = makeStore();
    store->reload();
    QVERIFY(waitIdle(*store));
    // Finds the book expected in the first row. It sorts pointers, so library.books keeps its
    // order and its index stays id minus one. The stable sort settles equal timestamps in favour
    // of the earlier book in the fixture.
    auto byTimestamp = [&](bool newest) {
      std::vector<const FixtureBook*> books;
      for (const auto& b : library.books) books.push_back(&b);
      std::stable_sort(books.begin(), books.end(), [&](auto* a, auto* b) {
        return newest ? a->timestamp > b->timestamp : a->timestamp < b->timestamp;
      });
      return books.front()->id;
    };
    QCOMPARE(store->model()->idAt(0), byTimestamp(true));
    // setSort starts a load by itself, with no call to reload, so the new order can be checked
    // only after another wait.
    store->setSort(ShelvixStore::SortOldest);
    QVERIFY(waitIdle(*store));
    QCOMPARE(store->model()->idAt(0), byTimestamp(false));
    // sortFlags is a pure mapping and needs no load. Each order is checked for the flag that marks
    // it, and A to Z is the plain case with descending, natural and byDate all off.
    QCOMPARE(ShelvixStore::sortFlags(ShelvixStore::SortNewest).byDate, true);
    QCOMPARE(ShelvixStore::sortFlags(ShelvixStore::SortOldest).descending, true);
    QCOMPARE(ShelvixStore::sortFlags(ShelvixStore::SortNatural).natural, true);
    const auto atoz = ShelvixStore::sortFlags(ShelvixStore::SortAtoZ);
    QVERIFY(!atoz.descending && !atoz.natural && !atoz.byDate);
  }

  // Counts the books per author, series and tag from the fixture, then expects one row per name
  // with that count as its second line. A book with two authors counts once under each.
  void eachBrowseModeListsItsGroups() {
    auto store = makeStore();
    std::map<QString, int> authors, series, tags;
    for (const FixtureBook& b : library.books) {
      for (const auto& a : b.authors) ++authors[qs(a)];
      if (b.series) ++series[qs(*b.series)];
      for (const auto& t : b.tags) ++tags[qs(t)];
    }
    // Once for each book in trickyBooks, since the fixture does not know this tag. Its row must
    // therefore say "2 books".
    ++tags[trickyTag];
    ++tags[trickyTag];
    // groups points at one of the maps above, which outlive the loop. tagRows is true for tags
    // alone: their rows are marked as groups and have no path, while author and series rows have a
    // path and no group mark.
    struct Case {
      ShelvixStore::Mode mode;
      const std::map<QString, int>* groups;
      QString unit;
      bool tagRows;
    };
    for (const Case& c : {Case{ShelvixStore::ModeAuthor, &authors, "authors", false},
                          Case{ShelvixStore::ModeSeries, &series, "series", false},
                          Case{ShelvixStore::ModeTags, &tags, "tags", true}}) {
      // A new spy for each mode, so counts.last() cannot be the text left by the mode before.
      QSignalSpy counts(store.get(), &ShelvixStore::countsChanged);
      store->setMode(c.mode);
      QVERIFY(waitIdle(*store));
      // Picking a mode also resets the sort: the store began with the newest first and must now be
      // in natural order.
      QCOMPARE(store->sort(), ShelvixStore::SortNatural);
      const BookModel& model = *store->model();
      QCOMPARE(model.rowCount(), int(c.groups->size()));
      QCOMPARE(counts.last().first().toString(), QStringLiteral("%1 %2").arg(c.groups->size()).arg(c.unit));
      QVERIFY(!store->isBookList());
      for (int r = 0; r < model.rowCount(); ++r) {
        const QModelIndex i = model.index(r);
        const QString name = i.data(Qt::DisplayRole).toString();
        // Checked before at(name) below, which would throw on an unknown name instead of reporting
        // which one it was.
        QVERIFY2(c.groups->count(name), qPrintable(name));
        QCOMPARE(i.data(BookModel::AuthorRole).toString(), QStringLiteral("%1 books").arg(c.groups->at(name)));
        QCOMPARE(i.data(BookModel::IsGroupRole).toBool(), c.tagRows);
        QCOMPARE(i.data(BookModel::PathRole).toString().isEmpty(), c.tagRows);
      }
    }
  }

  // Opens an author and then a series, changes the sort inside the first, and leaves the second.
  // The two kinds differ on entry: an author keeps the sort in force, a series replaces it.
  void drillsListTheirBooks() {
    auto store = makeStore();
    store->setMode(ShelvixStore::ModeAuthor);
    QVERIFY(waitIdle(*store));
    // The id and name are read together from the same row before the sort changes, because the
    // reload that follows may put another author in row 0.
    const qint64 authorId = store->model()->idAt(0);
    const QString authorName = store->model()->index(0).data().toString();
    // Z to A differs from the natural order that setMode leaves behind, so the check after the
    // drill can tell a kept sort from a reset one.
    store->setSort(ShelvixStore::SortZtoA);
    QVERIFY(waitIdle(*store));

    QSignalSpy counts(store.get(), &ShelvixStore::countsChanged);
    store->drillAuthor(authorId, authorName);
    QVERIFY(waitIdle(*store));
    QVERIFY(store->drillKind() == DrillKind::Author);
    QCOMPARE(store->sort(), ShelvixStore::SortZtoA);  // an author drill keeps the sort
    // Matches the author at any position, not only the first, so book 8 is expected under book 1's
    // author too.
    const auto byAuthor = booksWhere([&](const FixtureBook& b) {
      return std::count(b.authors.begin(), b.authors.end(), authorName.toStdString()) > 0;
    });
    QCOMPARE(idSet(*store->model()), byAuthor);
    QVERIFY(store->isBookList());
    QCOMPARE(counts.last().first().toString(), QStringLiteral("%1 books").arg(byAuthor.size()));

    // setSort inside a drill repeats the drill.
    store->setSort(ShelvixStore::SortAtoZ);
    QVERIFY(waitIdle(*store));
    QCOMPARE(idSet(*store->model()), byAuthor);

    // A series drill resets the sort to series order.
    store->setMode(ShelvixStore::ModeSeries);
    QVERIFY(waitIdle(*store));
    const qint64 seriesId = store->model()->idAt(0);
    const QString seriesName = store->model()->index(0).data().toString();
    // Moves the sort away from natural order first; without this the reset made by drillSeries
    // could not be seen.
    store->setSort(ShelvixStore::SortZtoA);
    QVERIFY(waitIdle(*store));
    store->drillSeries(seriesId, seriesName);
    QVERIFY(waitIdle(*store));
    QCOMPARE(store->sort(), ShelvixStore::SortNatural);
    // Pairs of series position and book id. The position goes through float because the model's
    // value is expected at that precision: 1.1 becomes about 1.10000002, which would not compare
    // equal to the double 1.1. A book without a position counts as 0.
    std::vector<std::pair<double, qint64>> inSeries;
    for (const FixtureBook& b : library.books)
      if (b.series && qs(*b.series) == seriesName) inSeries.push_back({double(float(b.series_index.value_or(0))), b.id});
    // Only the positions are compared with the rows, so two books at the same position may come in
    // either order without failing the test.
    std::stable_sort(inSeries.begin(), inSeries.end(), [](auto& a, auto& b) { return a.first < b.first; });
    QCOMPARE(store->model()->rowCount(), int(inSeries.size()));
    for (int r = 0; r < store->model()->rowCount(); ++r)
      QCOMPARE(store->model()->index(r).data(BookModel::SeriesIndexRole).toDouble(), inSeries[size_t(r)].first);

    // After exitDrill, setSort reloads the root list of the mode; until then the drill's books
    // stay on screen, and a click on one still opens its details.
    store->exitDrill();
    QVERIFY(store->drillKind() == DrillKind::Series);
    QVERIFY(store->isBookList());
    // exitDrill changed only what is wanted next. This load carries that out, and drillKind and
    // isBookList change when its rows arrive.
    store->setSort(ShelvixStore::SortAtoZ);
    QVERIFY(waitIdle(*store));
    QVERIFY(!store->drillKind());
    QVERIFY(!store->isBookList());
    // Series rows stand for groups of books, yet IsGroupRole is set on tag rows alone. Use
    // isBookList, not this role, to tell whether the rows are books.
    QCOMPARE(store->model()->index(0).data(BookModel::IsGroupRole).toBool(), false);
    QVERIFY(store->model()->index(0).data(BookModel::SeriesRole).toString().isEmpty());
  }

  // A tag whose name reads like an author drill key lists the tag's books, not author 1's.
  void aTagDrillIsRoutedByItsKindNotItsName() {
    // With no call to holdLoads the gate lets the loads run and only records their kinds, which
    // are read at the end of the test.
    auto store = makeStore();
    LoadGate gate;
    store->drillTag(trickyTag);
    QVERIFY(waitIdle(*store));
    QVERIFY(store->drillKind() == DrillKind::Tag);
    QCOMPARE(idSet(*store->model()), trickyBooks);
    QVERIFY(store->isBookList());

    // setSort inside a tag drill repeats the tag's search, descending.
    store->setSort(ShelvixStore::SortZtoA);
    QVERIFY(waitIdle(*store));
    QCOMPARE(idSet(*store->model()), trickyBooks);
    // Both loads must be recorded as drills: neither the opening of the tag nor its repeat after
    // setSort may show up as a Search or a Root load.
    QCOMPARE(gate.seen(), QList<LoadKind>({LoadKind::Drill, LoadKind::Drill}));
  }

  // A tag's drill lists the books that carry that tag, each once with its first author, as
  // many as its tile says: not those of "Urban Fantasy" too, nor a book once per author.
  void aTagDrillListsItsOwnBooksEachOnce() {
    auto store = makeStore();
    store->setMode(ShelvixStore::ModeTags);
    QVERIFY(waitIdle(*store));
    // Stays empty if the list has no "Fantasy" row, and the comparison with the expected count
    // then fails.
    QString tile;
    for (int r = 0; r < store->model()->rowCount(); ++r) {
      const QModelIndex i = store->model()->index(r);
      if (i.data().toString() == QLatin1String("Fantasy")) tile = i.data(BookModel::AuthorRole).toString();
    }
    // Compares whole tag names, so a book that carries only "Urban Fantasy", such as book 7, is
    // not counted.
    const auto fantasy = booksWhere([](const FixtureBook& b) { return std::count(b.tags.begin(), b.tags.end(), "Fantasy") > 0; });
    QCOMPARE(tile, QStringLiteral("%1 books").arg(fantasy.size()));

    QSignalSpy counts(store.get(), &ShelvixStore::countsChanged);
    store->drillTag(QStringLiteral("Fantasy"));
    QVERIFY(waitIdle(*store));
    // The size and the set are both needed. If book 8 came once per author, the set would still
    // match, but the list would be one longer than expected.
    QCOMPARE(rowIds(*store->model()).size(), qsizetype(fantasy.size()));
    QCOMPARE(idSet(*store->model()), fantasy);
    QCOMPARE(counts.last().first().toString(), tile);
    // Book 8 is the one with a second author. It is known to be in the list, because the set just
    // compared contains it, so indexOf cannot give -1 here.
    const int row = int(rowIds(*store->model()).indexOf(8));
    QCOMPARE(store->model()->index(row).data(BookModel::AuthorRole).toString(), qs(library.books[7].authors[0]));
  }

  // Runs four searches on one store and then leaves the search, so each step also shows that the
  // state of the step before, such as seriesResults, does not linger.
  void searchesAndTheTagSeriesList() {
    auto store = makeStore();
    LoadGate gate;
    const FixtureBook& b = library.books.at(3);
    QSignalSpy counts(store.get(), &ShelvixStore::countsChanged);
    QSignalSpy done(store.get(), &ShelvixStore::searchDone);
    store->runSearch({{"title", qs(b.title)}});
    QVERIFY(waitIdle(*store));
    QVERIFY(store->searchActive());
    // Asks only that the book is among the hits, since other books may match the same title; the
    // count is checked against the rows shown.
    QVERIFY(idSet(*store->model()).count(b.id));
    QCOMPARE(counts.last().first().toString(), QStringLiteral("%1 results").arg(store->model()->rowCount()));
    QCOMPARE(store->searchBookCount(), store->model()->rowCount());
    QCOMPARE(done.size(), 1);
    QVERIFY(store->isBookList());

    // A tag search expanded to the tag's series.
    QString tag;
    std::set<QString> seriesOfTag;
    // No break, so the tag kept is the first tag of the last book that has both a tag and a
    // series. That book guarantees that the set built below has at least one series.
    for (const FixtureBook& fb : library.books)
      if (!fb.tags.empty() && fb.series) tag = qs(fb.tags.front());
    for (const FixtureBook& fb : library.books)
      if (fb.series && std::count(fb.tags.begin(), fb.tags.end(), tag.toStdString())) seriesOfTag.insert(qs(*fb.series));
    // The blanks around the tag and the blank author are deliberate: the result must be the same
    // as for the bare tag with no author given.
    store->runSearch({{"tag", QStringLiteral("  %1 ").arg(tag)}, {"expand_tag", true}, {"author", " "}});
    QVERIFY(waitIdle(*store));
    QVERIFY(store->seriesResults());
    QVERIFY(!store->isBookList());
    QCOMPARE(store->searchSeriesCount(), int(seriesOfTag.size()));
    QCOMPARE(counts.last().first().toString(), QStringLiteral("%1 series").arg(seriesOfTag.size()));
    std::set<QString> shown;
    for (int r = 0; r < store->model()->rowCount(); ++r) shown.insert(store->model()->index(r).data().toString());
    QCOMPARE(shown, seriesOfTag);

    // "expand_tag" as the number 1 is a plain search.
    store->runSearch({{"tag", tag}, {"expand_tag", 1}});
    QVERIFY(waitIdle(*store));
    QVERIFY(!store->seriesResults());
    QVERIFY(store->isBookList());

    // Zero hits.
    store->runSearch({{"title", "no book has this title at all"}});
    QVERIFY(waitIdle(*store));
    QCOMPARE(counts.last().first().toString(), QStringLiteral("0 results"));

    // exitSearch starts nothing: the results stay on screen until the next load.
    store->exitSearch();
    // wantedListing says what the next load will fetch, while searchActive describes the rows on
    // screen. Between exitSearch and the next load the two differ.
    QVERIFY(!store->wantedListing().search());
    QVERIFY(store->searchActive());
    store->setSort(ShelvixStore::SortAtoZ);
    QVERIFY(waitIdle(*store));
    QVERIFY(!store->searchActive());
    QVERIFY(!store->seriesResults());
    // A tag's series are a kind of their own from the start, for the hook as for the logs.
    QCOMPARE(gate.seen(), QList<LoadKind>({LoadKind::Search, LoadKind::SearchSeries, LoadKind::Search,
                                           LoadKind::Search, LoadKind::Root}));
  }

  // A details load turns loading on and off like a listing load but must leave the count alone. It
  // is also checked with an id that no book has.
  void detailsOfABook() {
    auto store = makeStore();
    const FixtureBook& b = library.books.at(7);
    QSignalSpy detail(store.get(), &ShelvixStore::detailReady);
    QSignalSpy loading(store.get(), &ShelvixStore::loadingChanged);
    QSignalSpy counts(store.get(), &ShelvixStore::countsChanged);
    // loadingChanged(false) comes before detailReady for a details load.
    bool detailSeenAtLoadingFalse = true;
    // The flag starts as true, so the check below fails if loadingChanged(false) never comes as
    // well as if it comes after detailReady. The connection must be made before the request.
    connect(store.get(), &ShelvixStore::loadingChanged, this,
            [&](bool on) { if (!on) detailSeenAtLoadingFalse = !detail.isEmpty(); });
    QVERIFY(store->requestDetail(b.id));
    QVERIFY(detail.wait(10000));
    const DetailItem d = detail.first().first().value<DetailItem>();
    QCOMPARE(d.id, b.id);
    QCOMPARE(d.title, qs(b.title));
    QVERIFY(!detailSeenAtLoadingFalse);
    QCOMPARE(counts.size(), 0);

    QSignalSpy errors(store.get(), &ShelvixStore::dbError);
    // The true result means only that the load was started; that the book is missing comes later,
    // as dbError. The request is accepted because loading had already ended when detailReady
    // arrived.
    QVERIFY(store->requestDetail(999999));
    QVERIFY(errors.wait(10000));
    QCOMPARE(detail.size(), 1);
  }

  // Loads the list once, then points the settings at a folder that does not exist and reloads. The
  // old rows stay, no new count is announced, and the failure is logged once.
  void aFailedLoadReportsItsErrorAndKeepsTheRows() {
    auto store = makeStore();
    store->reload();
    QVERIFY(waitIdle(*store));
    const int rows = store->model()->rowCount();
    AppSettings missing = local;
    missing.LocalLibraryDir = qs((home->path() / "no library here").string());
    store->setSettings(missing);
    QSignalSpy errors(store.get(), &ShelvixStore::dbError);
    QSignalSpy counts(store.get(), &ShelvixStore::countsChanged);
    store->reload();
    QVERIFY(waitIdle(*store));
    QCOMPARE(errors.size(), 1);
    const QString message = errors.first().first().toString();
    QVERIFY(!message.isEmpty());
    QCOMPARE(store->model()->rowCount(), rows);
    QCOMPARE(counts.size(), 0);
    QVERIFY(store->listingFailed());
    // gen=2 because the first, successful reload was generation 1.
    const QStringList logged = linesWith(errorLogLines(*store), QStringLiteral("[library] kind=root gen=2 ms="));
    QCOMPARE(logged.size(), 1);
    // The log keeps an entry on one line, so a line break in the message is expected as a space.
    // The replacement works on a copy because message is const.
    QVERIFY(logged.first().endsWith(QStringLiteral(" :: ") + QString(message).replace('\n', ' ')));
  }

  // Only a listing load says whether the listing failed: a book's details that fail, land or
  // time out leave that as it was.
  void aDetailsLoadLeavesTheListingsFailureAsItWas() {
    // Tries the details load against both states: a failure must not set listingFailed, and a
    // success or a time-out must not clear it. Only the reload at the end does.
    auto store = makeStore();
    store->reload();
    QVERIFY(waitIdle(*store));
    QVERIFY(!store->listingFailed());
    QSignalSpy errors(store.get(), &ShelvixStore::dbError);
    QVERIFY(store->requestDetail(999999));
    QVERIFY(errors.wait(10000));
    QVERIFY(!store->listingFailed());

    AppSettings missing = local;
    missing.LocalLibraryDir = qs((home->path() / "no library here").string());
    store->setSettings(missing);
    store->reload();
    QVERIFY(waitIdle(*store));
    QVERIFY(store->listingFailed());
    // The library can be read again from here, so the details load succeeds while the last listing
    // is still the failed one.
    store->setSettings(local);
    QSignalSpy detail(store.get(), &ShelvixStore::detailReady);
    QVERIFY(store->requestDetail(library.books.at(0).id));
    QVERIFY(detail.wait(10000));
    QVERIFY(store->listingFailed());
    {
      // The gate lives in this block alone, so the reload after it is not held.
      LoadGate gate;
      gate.holdLoads();
      QVERIFY(store->requestDetail(library.books.at(0).id));
      QVERIFY(gate.waitEntered());
      store->loads().expireTimeout();
      QVERIFY(store->listingFailed());
    }
    store->reload();
    QVERIFY(waitIdle(*store));
    QVERIFY(!store->listingFailed());
  }

  // While a load runs, navigations start nothing and only the latest one is kept; a details
  // request is dropped.
  void requestsWhileALoadRunsStartNothingUntilItEnds() {
    // The load is held on its worker, so the calls below are certain to arrive while it runs,
    // however fast the machine is.
    auto store = makeStore();
    LoadGate gate;
    gate.holdLoads();
    QSignalSpy loading(store.get(), &ShelvixStore::loadingChanged);
    store->reload();
    QVERIFY(gate.waitEntered());
    QCOMPARE(store->loads().generation(), 1);
    store->setMode(ShelvixStore::ModeAuthor);
    QVERIFY(!store->requestDetail(3));
    store->drillTag(QStringLiteral("x"));
    QCOMPARE(store->loads().generation(), 1);
    QCOMPARE(loading.size(), 1);
    QCOMPARE(store->mode(), ShelvixStore::ModeBooks);
    // The requests build on each other: setMode gave the author mode with its natural sort, and
    // drillTag then added a tag drill on top. The store's own mode is still that of the load in
    // progress.
    const Listing& wanted = store->wantedListing();
    QCOMPARE(wanted.mode, ShelvixStore::ModeAuthor);
    QCOMPARE(wanted.sort, ShelvixStore::SortNatural);
    QVERIFY(wanted.drillKind() == DrillKind::Tag);
    // Each held load needs its own release: the first lets the book list finish, the second the
    // tag drill that starts by itself afterwards.
    gate.release();
    QVERIFY(gate.waitEntered());
    gate.release();
    QVERIFY(waitIdle(*store));
    QCOMPARE(gate.seen(), QList<LoadKind>({LoadKind::Root, LoadKind::Drill}));
    QVERIFY(store->drillKind() == DrillKind::Tag);
    // On and off for each of the two loads. The author list was replaced before it could start, so
    // it adds no pair.
    QCOMPARE(loading.size(), 4);
  }

  // A navigation asked for while a listing loads runs as soon as that load has landed, and
  // until then the state that decides what a click does describes the rows on screen: the
  // books that land after "Authors" was picked are books (read as books, with their titles and
  // their count, not as authors with empty names), and the authors that land after an author
  // was opened are authors.
  void aNavigationDuringALoadRunsAfterItAndTheRowsKeepTheirMeaning() {
    auto store = makeStore();
    LoadGate gate;
    gate.holdLoads();
    QSignalSpy counts(store.get(), &ShelvixStore::countsChanged);
    const int books = int(library.books.size());
    store->reload();
    QVERIFY(gate.waitEntered());
    store->setMode(ShelvixStore::ModeAuthor);
    QVERIFY(!store->requestDetail(3));  // details are no navigation: dropped
    QCOMPARE(store->loads().generation(), 1);
    gate.release();
    // Waits for the count and not for idle: the author load starts as soon as the books have
    // landed and is held by the gate, so the store would not become idle here.
    QTRY_COMPARE(counts.size(), 1);
    QCOMPARE(counts.last().first().toString(), QStringLiteral("%1 books").arg(books));
    QCOMPARE(store->model()->rowCount(), books);
    // The rows are compared with real titles because a book read as an author would still give the
    // right number of rows, but with the wrong text.
    std::set<QString> titles;
    for (const FixtureBook& b : library.books) titles.insert(qs(b.title));
    for (int r = 0; r < store->model()->rowCount(); ++r)
      QVERIFY(titles.count(store->model()->index(r).data().toString()));
    QCOMPARE(store->mode(), ShelvixStore::ModeBooks);
    QVERIFY(store->isBookList());
    QCOMPARE(store->countsText(), QStringLiteral("%1 books").arg(books));
    QVERIFY(gate.waitEntered());  // the authors
    gate.release();
    QVERIFY(waitIdle(*store));
    QCOMPARE(store->loads().generation(), 2);
    QCOMPARE(store->mode(), ShelvixStore::ModeAuthor);
    QVERIFY(!store->isBookList());
    const int authors = store->model()->rowCount();
    QCOMPARE(counts.last().first().toString(), QStringLiteral("%1 authors").arg(authors));

    const qint64 authorId = store->model()->idAt(0);
    const QString authorName = store->model()->index(0).data().toString();
    store->reload();
    QVERIFY(gate.waitEntered());
    store->drillAuthor(authorId, authorName);
    gate.release();
    // The third count is that of the repeated author list, after the books and the first author
    // list. It shows that the rows have landed while the drill is still held.
    QTRY_COMPARE(counts.size(), 3);
    QCOMPARE(store->model()->rowCount(), authors);
    QVERIFY(!store->drillKind());
    QVERIFY(!store->isBookList());
    QCOMPARE(store->countsText(), QStringLiteral("%1 authors").arg(authors));
    QVERIFY(gate.waitEntered());  // the author's books
    gate.release();
    QVERIFY(waitIdle(*store));
    QVERIFY(store->drillKind() == DrillKind::Author);
    QVERIFY(store->isBookList());
    QCOMPARE(idSet(*store->model()), booksWhere([&](const FixtureBook& b) {
               return std::count(b.authors.begin(), b.authors.end(), authorName.toStdString()) > 0;
             }));
    // Books, authors, authors again, then one author's books. The details request that was refused
    // has left no entry.
    QCOMPARE(gate.seen(), QList<LoadKind>({LoadKind::Root, LoadKind::Root, LoadKind::Root, LoadKind::Drill}));
  }

  // New settings accepted while a load runs: the fresh reload runs once that load ends. What is
  // asked for after it does not take the fresh request away: the listing load that runs then
  // carries it.
  void aFreshReloadAskedForDuringALoadRunsAfterIt_data() {
    // "then" names the call made after the fresh reload, and "kind" is what the second load must
    // be. Only opening an author turns it into a drill; in the other cases a root listing carries
    // the fresh request.
    QTest::addColumn<QString>("then");
    QTest::addColumn<LoadKind>("kind");
    QTest::newRow("nothing else") << "" << LoadKind::Root;
    QTest::newRow("a browse mode picked") << "mode" << LoadKind::Root;
    QTest::newRow("a plain reload") << "reload" << LoadKind::Root;
    QTest::newRow("an author opened") << "drill" << LoadKind::Drill;
  }
  void aFreshReloadAskedForDuringALoadRunsAfterIt() {
    QFETCH(QString, then);
    QFETCH(LoadKind, kind);
    auto store = makeStore();
    AppSettings s = local;
    // The test reads fresh= and the row count from the "[diag]" lines, so diagnostic logging is
    // turned on before the first load.
    s.DiagLogging = true;
    store->setSettings(s);
    LoadGate gate;
    gate.holdLoads();
    store->setMode(ShelvixStore::ModeTags);
    QVERIFY(gate.waitEntered());
    store->reload(true);
    if (then == "mode") {
      store->setMode(ShelvixStore::ModeAuthor);
    } else if (then == "reload") {
      store->reload(false);
    } else if (then == "drill") {
      // The name does not have to be that of author 1, because only the kind of the load, its
      // fresh mark and its row count are checked.
      store->drillAuthor(1, QStringLiteral("First"));
    }
    QCOMPARE(store->loads().generation(), 1);
    gate.release();
    QVERIFY(gate.waitEntered());  // the fresh reload started by itself
    QCOMPARE(store->loads().generation(), 2);
    gate.release();
    QVERIFY(waitIdle(*store));
    QCOMPARE(gate.seen(), QList<LoadKind>({LoadKind::Root, kind}));
    const QStringList diag = linesWith(errorLogLines(*store), QStringLiteral("[diag]"));
    // One line for each load, and none for the calls made in between, which started nothing of
    // their own.
    QCOMPARE(diag.size(), 2);
    QVERIFY2(diag.at(0).contains(" gen=1 kind=root fresh=0 "), qPrintable(diag.at(0)));
    const QString second = QStringLiteral(" gen=2 kind=%1 fresh=1 ").arg(loadKindText(kind));
    QVERIFY2(diag.at(1).contains(second), qPrintable(diag.at(1)));
    QVERIFY2(diag.at(1).contains(QStringLiteral(" rows=%1 fetch1_ms=").arg(store->model()->rowCount())),
             qPrintable(diag.at(1)));
    QVERIFY2(diag.at(1).contains(" pooled=n/a ") || diag.at(1).contains(" pooled=- "), qPrintable(diag.at(1)));
    QVERIFY2(diag.at(1).contains(" copy_age="), qPrintable(diag.at(1)));
    QVERIFY(!diag.at(1).contains(" error="));
  }

  // Only a fresh reload waits for its turn; a dropped reload(false) is gone.
  void aPlainReloadDuringALoadIsDropped() {
    auto store = makeStore();
    LoadGate gate;
    gate.holdLoads();
    store->reload();
    QVERIFY(gate.waitEntered());
    store->reload(false);
    gate.release();
    QVERIFY(waitIdle(*store));
    // A reload that was wrongly kept would start only after the first had ended, so the test waits
    // a little before it checks that the generation is still 1.
    QTest::qWait(50);
    QCOMPARE(store->loads().generation(), 1);
    QVERIFY(!store->isLoading());
  }

  // The time-out is made to come by the test while the gate holds the load, never by the clock.
  void aTimedOutLoadIsReportedAndItsLateResultDropped() {
    auto store = makeStore();
    LoadGate gate;
    gate.holdLoads();
    QSignalSpy errors(store.get(), &ShelvixStore::dbError);
    QSignalSpy loading(store.get(), &ShelvixStore::loadingChanged);
    QSignalSpy counts(store.get(), &ShelvixStore::countsChanged);
    store->reload(true);
    QVERIFY(gate.waitEntered());
    // Gives up generation 1 while its worker is still held. The error, the log line and
    // loadingChanged(false) must come at once, without waiting for the worker.
    store->loads().expireTimeout();
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().first().toString(),
             QStringLiteral("Could not reach the Calibre library (load timed out - the library may be unreachable)."));
    // The time-out itself uses up a number. The worker's result still carries 1, and that
    // difference is how it is recognised as stale when it arrives.
    QCOMPARE(store->loads().generation(), 2);
    QVERIFY(!store->isLoading());
    QCOMPARE(loading.size(), 2);
    QVERIFY(store->listingFailed());
    const QStringList logged = linesWith(errorLogLines(*store), QStringLiteral("[library] kind=root gen=1 ms="));
    QCOMPARE(logged.size(), 1);
    QVERIFY2(logged.first().contains(" fresh=1 :: Could not reach"), qPrintable(logged.first()));

    // The late result arrives stale and changes nothing.
    gate.release();
    // A dropped result sends no signal that could be waited for, so this counter is the sign that
    // it has arrived. Without the wait the checks below could run too early and pass for nothing.
    QTRY_COMPARE(store->loads().staleResults(), 1);
    QCOMPARE(counts.size(), 0);
    QCOMPARE(store->model()->rowCount(), 0);
    QCOMPARE(loading.size(), 2);

    // The next load is generation 3, and its own time-out does nothing once it has finished.
    store->reload();
    // The gate still holds each load it meets, so this one needs a release of its own.
    gate.release();
    QVERIFY(waitIdle(*store));
    QCOMPARE(store->loads().generation(), 3);
    QVERIFY(!store->listingFailed());
    // With no load running this must do nothing: no second error, no new generation and no further
    // loading signal. The four signals are on and off for the two loads.
    store->loads().expireTimeout();
    QCOMPARE(errors.size(), 1);
    QCOMPARE(store->loads().generation(), 3);
    QCOMPARE(loading.size(), 4);
  }

  // A details load that times out leaves the listing on screen valid, so it gives a short status
  // message, with no dbError and no "[library]" line in the log.
  void aTimedOutDetailsLoadIsAStatusNotAnError() {
    auto store = makeStore();
    LoadGate gate;
    gate.holdLoads();
    QSignalSpy errors(store.get(), &ShelvixStore::dbError);
    QSignalSpy status(store.get(), &ShelvixStore::statusChanged);
    QVERIFY(store->requestDetail(1));
    QVERIFY(gate.waitEntered());
    store->loads().expireTimeout();
    QCOMPARE(status.size(), 1);
    QCOMPARE(status.first().at(0).toString(), QStringLiteral("Book detail timed out — try again"));
    QCOMPARE(status.first().at(1).toBool(), false);
    QCOMPARE(status.first().at(2).toBool(), false);
    QCOMPARE(errors.size(), 0);
    QVERIFY(linesWith(errorLogLines(*store), QStringLiteral("[library]")).isEmpty());
    gate.release();
  }

  // The loads on their own: one at a time; a time-out gives the load up and moves the
  // generation on, so its late result is dropped, never landed; the next load lands, and its
  // own time-out, come after it ended, does nothing.
  void theLoadsGiveUpATimedOutLoadAndDropItsLateResult() {
    // Uses LibraryLoads without a store, so the rules on generations are checked apart from
    // settings, model and messages.
    LibraryLoads loads;
    QList<LoadResult> landed;
    connect(&loads, &LibraryLoads::landed, this, [&](const LoadResult& r) { landed.append(r); });
    QList<int> timedOut;
    connect(&loads, &LibraryLoads::timedOut, this, [&](const LoadTarget&, int gen) { timedOut.append(gen); });
    LoadGate gate;
    gate.holdLoads();
    const LoadRequest request{Listing{}, local.buildLibraryRequest(false, false)};
    QVERIFY(loads.start(request));
    // A second start during a load is refused and uses up no generation. The numbers show it: 1
    // for the first start, 2 for the time-out and 3 for the next accepted start.
    QVERIFY(!loads.start(request));
    QVERIFY(gate.waitEntered());
    loads.expireTimeout();
    QCOMPARE(timedOut, QList<int>({1}));
    QCOMPARE(loads.generation(), 2);
    QVERIFY(!loads.isLoading());
    gate.release();
    QTRY_COMPARE(loads.staleResults(), 1);
    QVERIFY(landed.isEmpty());

    QVERIFY(loads.start(request));
    gate.release();
    QTRY_COMPARE(landed.size(), 1);
    QCOMPARE(landed.first().gen, 3);
    // A default Listing is expected to land as book rows. std::get throws if the result holds
    // another type, so a wrong kind of row cannot pass.
    QCOMPARE(std::get<QList<BookItem>>(landed.first().rows).size(), qsizetype(library.books.size()));
    loads.expireTimeout();
    QCOMPARE(timedOut.size(), 1);
    QCOMPARE(loads.generation(), 3);
  }

  // The core's diagnostics: counts are whole numbers within int's range, times and sizes are
  // cut toward zero; anything else, a number beyond the range among them, is 0.
  void theDiagnosticsReadOnlyNumbersInRange_data() {
    // Each row gives one small JSON object, the field to read from it and the number expected.
    // Counts and times differ on fractions: 2.5 attempts gives 0, while 12.7 ms gives 12.
    QTest::addColumn<QByteArray>("diag");
    QTest::addColumn<QString>("field");
    QTest::addColumn<qint64>("value");
    QTest::newRow("attempts 2") << QByteArray(R"({"attempts":2})") << "attempts" << qint64(2);
    QTest::newRow("attempts 2.5") << QByteArray(R"({"attempts":2.5})") << "attempts" << qint64(0);
    // This is 2^32 + 1, which would turn into a believable 1 if it were simply cut to 32 bits; it
    // must read as 0.
    QTest::newRow("attempts outside int") << QByteArray(R"({"attempts":4294967297})") << "attempts" << qint64(0);
    // Larger than a qint64 can hold, whose limit is about 9.22e18, so the range has to be checked
    // before the conversion and not after it.
    QTest::newRow("attempts 9.3e18") << QByteArray(R"({"attempts":9.3e18})") << "attempts" << qint64(0);
    QTest::newRow("evict_n 1e300") << QByteArray(R"({"evict_n":1e300})") << "evict_n" << qint64(0);
    QTest::newRow("fetch1_ms 12") << QByteArray(R"({"fetch1_ms":12})") << "fetch1_ms" << qint64(12);
    QTest::newRow("fetch1_ms 12.7") << QByteArray(R"({"fetch1_ms":12.7})") << "fetch1_ms" << qint64(12);
    QTest::newRow("fetch1_ms as a string") << QByteArray(R"({"fetch1_ms":"12"})") << "fetch1_ms" << qint64(0);
    QTest::newRow("fetch1_ms 1e300") << QByteArray(R"({"fetch1_ms":1e300})") << "fetch1_ms" << qint64(0);
    QTest::newRow("bytes 9.3e18") << QByteArray(R"({"bytes":9.3e18})") << "bytes" << qint64(0);
    QTest::newRow("bytes -1e300") << QByteArray(R"({"bytes":-1e300})") << "bytes" << qint64(0);
    // This is 2^53 + 1, which a double cannot hold: it would come back as 9007199254740992. The
    // value must therefore be read as an integer.
    QTest::newRow("bytes above 2^53") << QByteArray(R"({"bytes":9007199254740993})") << "bytes"
                                      << qint64(9007199254740993);
  }
  void theDiagnosticsReadOnlyNumbersInRange() {
    QFETCH(QByteArray, diag);
    QFETCH(QString, field);
    QFETCH(qint64, value);
    const LoadDiagnostics d = LoadDiagnostics::fromJson(QJsonDocument::fromJson(diag).object());
    // Brings fields of different types to qint64 under their JSON names, so one comparison serves
    // the whole table. at() throws if a row names a field that is not listed here.
    const std::map<QString, qint64> read{
        {"attempts", d.attempts}, {"evict_n", d.evictN}, {"fetch1_ms", d.fetch1Ms}, {"bytes", d.bytes}};
    QCOMPARE(read.at(field), value);
  }

  // Saves the mode, the sort and the view together with the rest of the store's settings; the
  // library folder read back shows that the other settings are not lost.
  void saveViewStateWritesTheWholeSettingsFile() {
    auto store = makeStore();
    store->setInitialView(ShelvixStore::ModeTags, ShelvixStore::SortOldest);
    store->saveViewState(QStringLiteral("list"));
    const AppSettings saved = loadSettings();
    // The file holds the mode and the sort as numbers: tags is 3 and oldest first is 4.
    // Renumbering either enum would change the meaning of settings already saved.
    QCOMPARE(saved.BrowseMode, 3);
    QCOMPARE(saved.SortOrder, 4);
    QCOMPARE(saved.ViewMode, QStringLiteral("list"));
    QCOMPARE(saved.LocalLibraryDir, local.LocalLibraryDir);
    // The home is shared by the whole run, so the file is removed to keep these settings out of
    // the other tests.
    QFile::remove(settingsFilePath());
  }
};

// Supplies main and runs the private slots of the class. The moc file is included after it because
// a Q_OBJECT class defined in a .cpp file needs its generated code in the same file.
QTEST_MAIN(StoreLoadTest)
#include "store_load_test.moc"
