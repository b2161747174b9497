// The cover loader over a model, against the real core and a generated library (local, and
// over the lab's Samba share): at most six fetches, the 120 ms batch, the memory and disk
// caches, a new generation dropping older fetches, and a missing cover asked for once; the
// store's navigations starting new generations. Also CoverDiskCache on its own: names, budget,
// eviction by age, replacement by rename.
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QSignalSpy>
#include <QTest>

#include "calibre_fixture.h"
#include "cover_loader.h"
#include "lab_env.h"
#include "library_bridge.h"
#include "shelvix_store.h"
#include "store_testing.h"
#include "temp_dir.h"
#include "test_images.h"

using namespace shelvix::testing;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

constexpr int kWaitMs = 10000;  // for a cover from the core

// Reloads the store's book list and waits for it.
bool loadStoreBooks(ShelvixStore& store) {
  store.reload();
  return waitIdle(store) && store.model()->rowCount() > 0;
}

// A model and its cover loader over one library.
struct Covers {
  explicit Covers(const AppSettings& library) : settings(library) {}
  AppSettings settings;
  BookModel model;
  CoverLoader loader{model, settings};
};

// What a navigation to the book list does: a new generation, then the rows reset.
bool loadBooks(Covers& c) {
  c.loader.newGeneration();
  const CoreReply books = coreListBooks(c.settings.buildLibraryRequest(false, false), false, false, true);
  c.model.setBooks(parseBooks(books.payload));
  return books.ok && c.model.rowCount() > 0;
}

int rowOf(const BookModel& model, const QString& path) {
  for (int r = 0; r < model.rowCount(); ++r)
    if (model.index(r).data(BookModel::PathRole).toString() == path) return r;
  return -1;
}

// What a view does when it paints a tile.
QVariant paint(const BookModel& model, const QString& path) {
  return model.index(rowOf(model, path)).data(BookModel::CoverRole);
}

// The number of cover deliveries the model received.
int coverUpdates(const QSignalSpy& spy) {
  int n = 0;
  for (const QList<QVariant>& args : spy)
    if (args.at(2).value<QList<int>>().contains(BookModel::CoverRole)) ++n;
  return n;
}

void setAge(const QString& file, int secondsAgo) {
  const time_t t = time(nullptr) - secondsAgo;
  const utimbuf times{t, t};
  QVERIFY(::utime(QFile::encodeName(file).constData(), &times) == 0);
}

void writeBytes(const QString& file, const QByteArray& bytes) {
  QFile f(file);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

}  // namespace

class StoreCoversTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home;
  CalibreFixture library;
  AppSettings local;
  QStringList withCover, withoutCover;  // book folder paths as the core gives them
  QHash<QString, QString> coverHashes;  // by book folder path, as the core's book list gives them

  // A book's cover as the caches keep it: under its folder and its cover hash.
  CoverKey keyOf(const QString& path) const { return {path, coverHashes.value(path)}; }
  bool inMemory(const CoverLoader& loader, const QString& path) const { return loader.inMemory(path, coverHashes.value(path)); }

  std::unique_ptr<Covers> makeCovers(const AppSettings& settings) { return std::make_unique<Covers>(settings); }

  // Puts a picture the core would never give in the disk cache's file of a book's cover, which
  // must be there: a cover of that size then came from the disk cache.
  QSize markOnDisk(const QString& path) const {
    const QString file = coverCacheDir() + "/" + CoverDiskCache::fileNameFor(keyOf(path));
    if (!QFileInfo::exists(file)) return {};
    writeBytes(file, QByteArray::fromStdString(make_test_image({.width = 50, .height = 80})));
    return {50, 80};
  }

 private slots:
  void initTestCase() {
    home = std::make_unique<TempHome>();
    CalibreFixtureSpec spec;
    spec.books = 30;
    spec.seed = 5;
    const std::string jpeg = make_test_image({.width = 600, .height = 900});
    spec.cover = [&](const FixtureBook& b) { return b.id % 3 ? std::optional<std::string>(jpeg) : std::nullopt; };
    library = write_calibre_library(home->path() / "Calibre Library", spec);
    for (const FixtureBook& b : library.books)
      (b.has_cover ? withCover : withoutCover) << qs((library.root / b.path).string());
    local = localLibrary(library.root);
    for (const BookItem& b : parseBooks(coreListBooks(local.buildLibraryRequest(false, false), false, false, true).payload))
      coverHashes.insert(b.path, b.coverHash);
  }

  void cleanupTestCase() { home.reset(); }

  // Every case starts with an empty disk cache.
  void init() { QDir(coverCacheDir()).removeRecursively(); }

  // A screen of nine tiles: six fetches at once, and the other three as soon as fetches end, with
  // no paint in between: the screen fills in one round.
  void sixFetchesAtMostAndAScreenFillsInOneRound() {
    auto covers = makeCovers(local);
    QVERIFY(loadBooks(*covers));
    const BookModel& model = covers->model;
    QSignalSpy changed(&covers->model, &BookModel::dataChanged);
    for (int i = 0; i < 9; ++i) QVERIFY(!paint(model, withCover[i]).isValid());
    QCOMPARE(covers->loader.inFlight(), 6);
    QCOMPARE(covers->loader.waitingCount(), 3);
    paint(model, withCover[0]);  // in flight: ignored
    paint(model, withCover[8]);  // waiting already
    QCOMPARE(covers->loader.inFlight(), 6);
    QCOMPARE(covers->loader.waitingCount(), 3);

    QVERIFY(QTest::qWaitFor([&] { return covers->loader.inFlight() == 0 && covers->loader.memoryCount() == 9; },
                            kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return !covers->loader.batchPending(); }, kWaitMs));
    // Batched: how many batches depends on when the fetches end.
    QVERIFY(coverUpdates(changed) >= 1 && coverUpdates(changed) < 9);
    for (int i = 0; i < 9; ++i) {
      const QPixmap cover = paint(model, withCover[i]).value<QPixmap>();
      QCOMPARE(cover.size(), QSize(160, 240));  // 600 x 900 fitted into 187 x 240
      QVERIFY(QFileInfo::exists(coverCacheDir() + "/" + CoverDiskCache::fileNameFor(keyOf(withCover[i]))));
    }
    QCOMPARE(covers->loader.inFlight(), 0);
  }

  // What waits for a fetch belongs to the listing left: a navigation forgets it.
  void aNavigationEmptiesTheQueue() {
    auto covers = makeCovers(local);
    QVERIFY(loadBooks(*covers));
    for (int i = 0; i < 8; ++i) paint(covers->model, withCover[i]);
    QCOMPARE(covers->loader.waitingCount(), 2);
    covers->loader.newGeneration();
    QCOMPARE(covers->loader.waitingCount(), 0);
    QVERIFY(QTest::qWaitFor([&] { return covers->loader.inFlight() == 0; }, kWaitMs));
    for (int i = 6; i < 8; ++i)
      QVERIFY(!QFileInfo::exists(coverCacheDir() + "/" + CoverDiskCache::fileNameFor(keyOf(withCover[i]))));
  }

  // Covers found while a batch waits for its 120 ms go to the model together; one found after
  // it was sent starts the next batch.
  void aBatchCollectsWhatArrivesWithin120Ms() {
    auto covers = makeCovers(local);
    QVERIFY(loadBooks(*covers));
    QSignalSpy changed(&covers->model, &BookModel::dataChanged);
    for (int i = 0; i < 3; ++i) paint(covers->model, withCover[i]);
    QVERIFY(QTest::qWaitFor([&] {
      return covers->loader.memoryCount() == 3 && coverUpdates(changed) > 0 && !covers->loader.batchPending();
    }, kWaitMs));
    QVERIFY(loadBooks(*covers));  // a reset: the model has no cover, the loader's memory has three
    changed.clear();

    const BookModel& model = covers->model;
    paint(model, withCover[0]);  // memory hits: no fetch
    QCOMPARE(covers->loader.inFlight(), 0);
    // Held for the batch, not given to the model at once; no event has run, so the batch waits.
    QVERIFY(covers->loader.batchPending());
    QCOMPARE(coverUpdates(changed), 0);
    paint(model, withCover[1]);
    paint(model, withCover[1]);  // a repaint before the flush: the same batch entry
    QVERIFY(QTest::qWaitFor([&] { return coverUpdates(changed) == 1; }, kWaitMs));
    QVERIFY(!covers->loader.batchPending());
    QVERIFY(paint(model, withCover[0]).isValid());
    QVERIFY(paint(model, withCover[1]).isValid());
    QVERIFY(!paint(model, withCover[2]).isValid());  // asked now: the next batch
    QVERIFY(covers->loader.batchPending());
    QVERIFY(QTest::qWaitFor([&] { return coverUpdates(changed) == 2; }, kWaitMs));
    QVERIFY(paint(model, withCover[2]).isValid());
  }

  void aNewLoaderFindsTheCoversOnDisk() {
    {
      auto first = makeCovers(local);
      QVERIFY(loadBooks(*first));
      paint(first->model, withCover[3]);
      QVERIFY(QTest::qWaitFor([&] { return first->loader.memoryCount() == 1; }, kWaitMs));
    }
    const QSize onDisk = markOnDisk(withCover[3]);
    auto covers = makeCovers(local);
    QVERIFY(loadBooks(*covers));
    QSignalSpy changed(&covers->model, &BookModel::dataChanged);
    paint(covers->model, withCover[3]);
    QCOMPARE(covers->loader.inFlight(), 1);  // read on a worker, not inside the paint
    QVERIFY(QTest::qWaitFor([&] { return coverUpdates(changed) == 1; }, kWaitMs));
    QVERIFY(inMemory(covers->loader, withCover[3]));
    QCOMPARE(paint(covers->model, withCover[3]).value<QPixmap>().size(), onDisk);
  }

  // A fetch that finishes after a navigation of the store is not delivered, but its bytes are
  // on disk.
  void aNavigationDropsOlderFetches() {
    auto store = storeOver(local);
    QVERIFY(loadStoreBooks(*store));
    paint(*store->model(), withCover[4]);
    QCOMPARE(store->covers().inFlight(), 1);
    store->setSort(ShelvixStore::SortAtoZ);
    QVERIFY(QTest::qWaitFor([&] { return store->covers().inFlight() == 0 && !store->isLoading(); }, kWaitMs));
    // Had it been delivered, it is in now.
    QVERIFY(QTest::qWaitFor([&] { return !store->covers().batchPending(); }, kWaitMs));
    QVERIFY(!inMemory(store->covers(), withCover[4]));
    const QSize onDisk = markOnDisk(withCover[4]);
    QVERIFY(!paint(*store->model(), withCover[4]).isValid());
    QVERIFY(QTest::qWaitFor([&] { return inMemory(store->covers(), withCover[4]); }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return paint(*store->model(), withCover[4]).value<QPixmap>().size() == onDisk; },
                            kWaitMs));
    // A fetch already running is not started twice, whatever the generation.
    paint(*store->model(), withCover[5]);
    store->reload();
    paint(*store->model(), withCover[5]);
    QCOMPARE(store->covers().inFlight(), 1);
    QVERIFY(QTest::qWaitFor([&] { return store->covers().inFlight() == 0 && !store->isLoading(); }, kWaitMs));
  }

  // Hovering repaints tiles all the time: a book without a cover is asked for once, until the
  // next navigation.
  void aMissingCoverIsNotFetchedAgainUntilTheNextNavigation() {
    auto covers = makeCovers(local);
    QVERIFY(loadBooks(*covers));
    const QString path = withoutCover[0];
    paint(covers->model, path);
    QCOMPARE(covers->loader.inFlight(), 1);
    QVERIFY(QTest::qWaitFor([&] { return covers->loader.inFlight() == 0; }, kWaitMs));
    for (int i = 0; i < 5; ++i) paint(covers->model, path);
    QCOMPARE(covers->loader.inFlight(), 0);
    QVERIFY(!QFileInfo::exists(coverCacheDir() + "/" + CoverDiskCache::fileNameFor(keyOf(path))));
    QVERIFY(loadBooks(*covers));
    paint(covers->model, path);
    QCOMPARE(covers->loader.inFlight(), 1);
    QVERIFY(QTest::qWaitFor([&] { return covers->loader.inFlight() == 0; }, kWaitMs));
  }

  // A cover replaced in Calibre comes with a new identity in the reply (its hash): neither the
  // memory nor the disk cache serves the old image for it, and the old file is simply never
  // asked for again.
  void aCoverWithANewIdentityIsFetchedAgain() {
    auto covers = makeCovers(local);
    QVERIFY(loadBooks(*covers));
    BookItem book = covers->model.bookAt(rowOf(covers->model, withCover[0]));
    book.coverHash = QStringLiteral("first");
    covers->model.setBooks({book});
    paint(covers->model, book.path);
    QVERIFY(QTest::qWaitFor([&] { return covers->loader.inFlight() == 0 && covers->loader.memoryCount() == 1; },
                            kWaitMs));

    book.coverHash = QStringLiteral("second");
    covers->loader.newGeneration();
    covers->model.setBooks({book});
    paint(covers->model, book.path);
    QCOMPARE(covers->loader.inFlight(), 1);
    QVERIFY(QTest::qWaitFor([&] { return covers->loader.inFlight() == 0 && covers->loader.memoryCount() == 2; },
                            kWaitMs));
    QCOMPARE(QDir(coverCacheDir()).entryList({QStringLiteral("*.jpg")}).size(), 2);
  }

  // A cover replaced in Calibre (its file, and the book's last-modified time, which Calibre
  // moves on with it) shows at the next load, though every cache on the way holds the old one:
  // on a book's tile, and on an author's or a series' tile, which shows its first book's cover.
  void aCoverReplacedInCalibreShowsAtTheNextLoad_data() {
    QTest::addColumn<ShelvixStore::Mode>("mode");
    QTest::newRow("books") << ShelvixStore::ModeBooks;
    QTest::newRow("authors") << ShelvixStore::ModeAuthor;
    QTest::newRow("series") << ShelvixStore::ModeSeries;
  }
  void aCoverReplacedInCalibreShowsAtTheNextLoad() {
    QFETCH(ShelvixStore::Mode, mode);
    TempDir dir;
    CalibreFixtureSpec spec;
    spec.books = 3;
    const std::string tall = make_test_image({.width = 600, .height = 900});
    spec.cover = [&](const FixtureBook&) { return std::optional<std::string>(tall); };
    const CalibreFixture own = write_calibre_library(dir.path() / "Calibre Library", spec);
    calibre_sql(own.db, "INSERT INTO series(id, name, sort) VALUES (900, 'Tiles', 'Tiles');"
                        " DELETE FROM books_series_link;"
                        " INSERT INTO books_series_link(book, series) SELECT id, 900 FROM books;");
    AppSettings settings = local;
    settings.LocalLibraryDir = qs(own.root.string());
    auto store = storeOver(settings);
    store->setMode(mode);
    QVERIFY(waitIdle(*store));
    const QString path = store->model()->index(0).data(BookModel::PathRole).toString();
    const auto first = std::find_if(own.books.begin(), own.books.end(),
                                    [&](const FixtureBook& b) { return qs((own.root / b.path).string()) == path; });
    QVERIFY2(first != own.books.end(), qPrintable(path));
    // The cover the first tile shows, once it has come; none when it does not come.
    const auto shown = [&] {
      QPixmap cover;
      const auto come = [&] {
        cover = paint(*store->model(), path).value<QPixmap>();
        return !cover.isNull();
      };
      return QTest::qWaitFor(come, kWaitMs) ? cover : QPixmap();
    };
    const QPixmap before = shown();
    QVERIFY(!before.isNull());
    QVERIFY(before.width() < before.height());

    write_file(own.root / first->path / "cover.jpg", make_test_image({.width = 900, .height = 600}));
    calibre_sql(own.db, "UPDATE books SET last_modified = '2031-05-06 07:08:09.101112+00:00' WHERE id = " +
                            std::to_string(first->id) + ";");
    store->reload(true);  // File > Reload
    QVERIFY(waitIdle(*store));
    QCOMPARE(store->model()->index(0).data(BookModel::PathRole).toString(), path);
    const QPixmap after = shown();
    QVERIFY(!after.isNull());
    QVERIFY2(after.width() > after.height(), "the new, wide cover");
  }

  // A cached file that does not decode (cut short, another program's bytes) is dropped and the
  // cover asked for again: shown when the library has one, and gone from the disk when not.
  void aCachedFileThatDoesNotDecodeIsDropped() {
    auto covers = makeCovers(local);
    QVERIFY(loadBooks(*covers));
    const QString garbage = coverCacheDir() + "/" + CoverDiskCache::fileNameFor(keyOf(withCover[0]));
    const QString noCover = coverCacheDir() + "/" + CoverDiskCache::fileNameFor(keyOf(withoutCover[0]));
    writeBytes(garbage, "\xFF\xD8\xFF\xE0 not a whole picture");
    writeBytes(noCover, "\xFF\xD8\xFF\xE0 not a whole picture");
    paint(covers->model, withCover[0]);
    paint(covers->model, withoutCover[0]);
    QCOMPARE(covers->loader.inFlight(), 2);
    QVERIFY(QTest::qWaitFor([&] { return covers->loader.inFlight() == 0; }, kWaitMs));
    QVERIFY(inMemory(covers->loader, withCover[0]));
    QFile found(garbage);
    QVERIFY(found.open(QIODevice::ReadOnly));
    QVERIFY(!QImage::fromData(found.readAll()).isNull());
    QVERIFY(!QFileInfo::exists(noCover));
  }

  // The core gives a small cover back as it is found; one in a format the front end cannot
  // decode shows as no cover, and is not kept on disk to be read again at every request.
  void aCoverThatDoesNotDecodeHereIsNotKeptOnDisk() {
    if (QImageReader::supportedImageFormats().contains("webp")) QSKIP("this Qt decodes WebP");
    TempDir dir;
    CalibreFixtureSpec spec;
    spec.books = 3;
    const std::string webp = make_test_image({.format = ImageFormat::Webp, .width = 100, .height = 150});
    spec.cover = [&](const FixtureBook&) { return std::optional<std::string>(webp); };
    const CalibreFixture own = write_calibre_library(dir.path() / "Calibre Library", spec);
    AppSettings settings = local;
    settings.LocalLibraryDir = qs(own.root.string());
    auto covers = makeCovers(settings);
    QVERIFY(loadBooks(*covers));
    const QString path = covers->model.index(0).data(BookModel::PathRole).toString();
    paint(covers->model, path);
    QCOMPARE(covers->loader.inFlight(), 1);
    QVERIFY(QTest::qWaitFor([&] { return covers->loader.inFlight() == 0; }, kWaitMs));
    QCOMPARE(covers->loader.memoryCount(), 0);
    QVERIFY(QDir(coverCacheDir()).entryList({QStringLiteral("*.jpg")}).isEmpty());
  }

  void theMemoryCacheDropsTheLeastRecentlyDelivered() {
    auto covers = makeCovers(local);
    QVERIFY(loadBooks(*covers));
    const qint64 imageBytes = qint64(160) * 240 * 4;
    covers->loader.setMemoryBudget(3 * imageBytes);
    auto deliver = [&](const QString& path) {
      paint(covers->model, path);
      return QTest::qWaitFor([&] { return inMemory(covers->loader, path) && covers->loader.inFlight() == 0; }, kWaitMs);
    };
    for (int i = 0; i < 3; ++i) QVERIFY(deliver(withCover[i]));
    QCOMPARE(covers->loader.memoryBytes(), 3 * imageBytes);
    QVERIFY(loadBooks(*covers));  // the model forgets; the loader remembers
    QVERIFY(deliver(withCover[0]));  // a memory hit: now the youngest
    QCOMPARE(covers->loader.memoryBytes(), 3 * imageBytes);  // replaced, not counted twice
    QVERIFY(deliver(withCover[3]));
    QCOMPARE(covers->loader.memoryCount(), 3);
    QVERIFY(!inMemory(covers->loader, withCover[1]));
    QVERIFY(inMemory(covers->loader, withCover[0]));
    QVERIFY(inMemory(covers->loader, withCover[2]));
    QCOMPARE(covers->loader.memoryBytes(), 3 * imageBytes);
  }

  void coversOverTheLabsSambaShare() {
    LAB_OR_QSKIP(lab, smb_lab());
    ScopedEnv tmp("TMPDIR", (home->path()).string());
    auto covers = makeCovers(labSmbSettings(lab, qs(lab.pass)));
    QVERIFY(loadBooks(*covers));
    QCOMPARE(covers->model.rowCount(), 60);  // the lab's library
    QSignalSpy changed(&covers->model, &BookModel::dataChanged);
    QString missing;
    QStringList present;
    for (int r = 0; r < covers->model.rowCount(); ++r) {
      const QModelIndex i = covers->model.index(r);
      const QString path = i.data(BookModel::PathRole).toString();
      if (i.data(BookModel::IdRole).toLongLong() % 5 == 0) {
        missing = path;  // every fifth book of the lab's library has no cover.jpg
      } else if (present.size() < 5) {
        present << path;
      }
    }
    for (const QString& p : present) paint(covers->model, p);
    paint(covers->model, missing);
    QCOMPARE(covers->loader.inFlight(), 6);
    QVERIFY(QTest::qWaitFor([&] { return covers->loader.inFlight() == 0 && coverUpdates(changed) > 0; }, 30000));
    QVERIFY(QTest::qWaitFor([&] { return !covers->loader.batchPending(); }, kWaitMs));
    for (const QString& p : present) QCOMPARE(paint(covers->model, p).value<QPixmap>().size(), QSize(160, 240));
    paint(covers->model, missing);
    QCOMPARE(covers->loader.inFlight(), 0);
  }

  // ---- CoverDiskCache ----

  // A cover's identity, when the reply gives one, follows the path after a NUL byte.
  void fileNamesAreTheSha256OfTheUtf8Path() {
    QCOMPARE(CoverDiskCache::fileNameFor({"abc"}),
             QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.jpg"));
    QCOMPARE(CoverDiskCache::fileNameFor({QStringLiteral("Émile/Ärger (3)")}),
             QStringLiteral("5f521773dbd2cd41f711e5301d5e65573a7d3dda750995c9fbd8a7a9989d5139.jpg"));
    QCOMPARE(CoverDiskCache::fileNameFor({"abc", "h"}),
             QStringLiteral("70912926d8e8b665d9b1ac78fa869d3a032c0782b7fbde593b6dd9e7f7ed9c3e.jpg"));
  }

  void emptyBytesAreNeverWrittenAndAnEmptyFileIsAMiss() {
    TempDir dir;
    const QString folder = qs((dir.path() / "covers").string());
    CoverDiskCache cache(folder, 1000);
    QVERIFY(QFileInfo(folder).isDir());
    cache.put({"a"}, {});
    QVERIFY(QDir(folder).isEmpty());
    writeBytes(folder + "/" + CoverDiskCache::fileNameFor({"b"}), {});
    QByteArray out;
    QVERIFY(!cache.get({"b"}, out));
    QVERIFY(!cache.get({"c"}, out));
    cache.put({"c"}, "jpeg bytes");
    QVERIFY(cache.get({"c"}, out));
    QCOMPARE(out, QByteArray("jpeg bytes"));
  }

  // The first write of a run learns the folder's total and evicts the oldest files.
  void theFirstWriteScansAndEvictsTheOldestByModificationTime() {
    TempDir dir;
    const QString folder = qs(dir.path().string());
    for (int i = 0; i < 5; ++i) {
      const QString name = folder + "/" + CoverDiskCache::fileNameFor({QString::number(i)});
      writeBytes(name, QByteArray(300, 'x'));
      setAge(name, 1000 - i * 100);  // "0" is the oldest
    }
    writeBytes(folder + "/notes.txt", QByteArray(5000, 'n'));  // not a cover: not counted
    CoverDiskCache cache(folder, 1000);
    QCOMPARE(cache.knownTotal(), -1);
    cache.put({"new"}, QByteArray(200, 'y'));
    QCOMPARE(cache.knownTotal(), 800);  // 200 + the three youngest
    QByteArray out;
    for (const char* gone : {"0", "1", "2"}) QVERIFY(!cache.get({gone}, out));
    for (const char* kept : {"3", "4", "new"}) QVERIFY(cache.get({kept}, out));
    QVERIFY(QFileInfo::exists(folder + "/notes.txt"));

    // Replacing a file counts the difference only.
    cache.put({"3"}, QByteArray(100, 'z'));
    QCOMPARE(cache.knownTotal(), 600);
    // Passing the budget evicts again.
    cache.put({"big"}, QByteArray(700, 'b'));
    QVERIFY(cache.knownTotal() <= 1000);
    QVERIFY(cache.get({"big"}, out));
  }

  // A cover file is replaced whole: a reader of the old file keeps the old bytes, nothing is
  // truncated in place, and no temporary file stays behind.
  void aWriteReplacesTheFileWholeByRename() {
    TempDir dir;
    const QString folder = qs(dir.path().string());
    CoverDiskCache cache(folder, 1 << 20);
    cache.put({"p"}, QByteArray(4000, 'a'));
    QFile old(folder + "/" + CoverDiskCache::fileNameFor({"p"}));
    QVERIFY(old.open(QIODevice::ReadOnly));
    cache.put({"p"}, QByteArray(10, 'b'));
    QCOMPARE(old.readAll(), QByteArray(4000, 'a'));
    QByteArray out;
    QVERIFY(cache.get({"p"}, out));
    QCOMPARE(out, QByteArray(10, 'b'));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1);
  }

  // What a crashed write left: removed once it is old, never counted, never served.
  void leftoversOfAnUnfinishedWriteAreRemovedWhenOld() {
    TempDir dir;
    const QString folder = qs(dir.path().string());
    const QString cover = CoverDiskCache::fileNameFor({"p"});
    writeBytes(folder + "/" + cover + ".a1b2c3", QByteArray(900, 'o'));
    setAge(folder + "/" + cover + ".a1b2c3", 3600);
    writeBytes(folder + "/" + cover + ".young1", QByteArray(900, 'y'));
    CoverDiskCache cache(folder, 1000);
    QByteArray out;
    QVERIFY(!cache.get({"p"}, out));
    cache.put({"q"}, QByteArray(100, 'q'));
    QCOMPARE(cache.knownTotal(), 100);
    QVERIFY(!QFileInfo::exists(folder + "/" + cover + ".a1b2c3"));
    QVERIFY(QFileInfo::exists(folder + "/" + cover + ".young1"));
  }
};

QTEST_MAIN(StoreCoversTest)
#include "store_covers_test.moc"
