// ShelvixStore's load pipeline and navigation, with no windows, against the real core and a
// generated library: what the model holds after each step is what the library holds.
#include <memory>

#include <QSignalSpy>
#include <QTest>

#include "calibre_fixture.h"
#include "shelvix_store.h"
#include "temp_dir.h"

using namespace shelvix::testing;

class StoreLoadTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home;
  CalibreFixture library;

 private slots:
  void initTestCase() {
    home = std::make_unique<TempHome>();
    CalibreFixtureSpec spec;
    spec.books = 40;
    library = write_calibre_library(home->path() / "Calibre Library", spec);
  }

  void aReloadFillsTheModelWithTheBookList() {
    ShelvixStore store;
    AppSettings s;
    s.LibrarySource = "local";
    s.LocalLibraryDir = QString::fromStdString(library.root.string());
    store.setSettings(s);
    QSignalSpy counts(&store, &ShelvixStore::countsChanged);
    store.reload();
    QVERIFY(counts.wait(10000));
    QCOMPARE(store.model()->rowCount(), int(library.books.size()));
    QCOMPARE(counts.first().first().toString(), QStringLiteral("%1 books").arg(library.books.size()));
  }
};

QTEST_MAIN(StoreLoadTest)
#include "store_load_test.moc"
