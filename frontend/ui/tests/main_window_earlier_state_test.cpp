// The main window over the real store and core while Calibre writes its library inside every
// read: the status line says, after the counts, that the books shown are the library as it was
// and that Reload shows the latest once Calibre is done; the next normal load shows the counts
// alone.
#include <chrono>
#include <memory>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QStackedWidget>
#include <QTest>

#include "calibre_fixture.h"
#include "db/library_open.h"
#include "main_window.h"
#include "screenshots.h"
#include "store_testing.h"
#include "temp_dir.h"
#include "window_testing.h"

using namespace shelvix::testing;

namespace {

const QString kNote = QStringLiteral(
    " · Calibre is writing the library — this is the library as it was less than a minute ago; "
    "Reload shows the latest once Calibre is done");

}  // namespace

class MainWindowEarlierStateTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home;

 private slots:
  void initTestCase() {
    home = std::make_unique<TempHome>();
    setApplicationNames();
  }

  void cleanupTestCase() { home.reset(); }

  void a_reload_while_calibre_writes_says_the_books_are_the_library_as_it_was() {
    const CalibreFixture library = write_calibre_library(home->path() / "Calibre Library", {.books = 400, .folders = false});
    // A WAL library: its writer commits beside a read, which no lock of a reader holds back.
    calibre_sql(library.db, "PRAGMA journal_mode=WAL");
    AppSettings s = localLibrary(library.root);
    s.CheckForUpdates = false;
    QVERIFY(saveSettings(s));

    ShelvixStore store;
    MainWindow w(store);
    w.show();
    auto* pages = child<QStackedWidget>(&w, "pages");
    auto* status = child<QLabel>(&w, "statusLabel");
    auto* grid = child<QListView>(&w, "gridView");
    const auto settled = [&] {
      return QTest::qWaitFor([&] { return pages->currentWidget()->objectName() != QLatin1String("loadingPage"); },
                             60000);
    };
    const auto titles = [&] {
      QStringList out;
      for (int r = 0; r < grid->model()->rowCount(); ++r)
        out << grid->model()->index(r, 0).data(BookModel::TitleRole).toString();
      return out;
    };
    QVERIFY(settled());
    const QString counts = status->text();
    QVERIFY(!counts.isEmpty());
    QVERIFY(!counts.contains(QStringLiteral("Calibre is writing")));
    const QStringList before = titles();

    shelvix::set_load_time_limits_for_tests(std::chrono::seconds(2), std::chrono::seconds(2));
    {
      const CommitsInsideReads busy(library.db);
      child<QAction>(&w, "reloadAction")->trigger();
      QVERIFY(settled());
    }
    shelvix::set_load_time_limits_for_tests(shelvix::kLoadTimeLimit, shelvix::kLoadTimeLimit);
    QCOMPARE(status->text(), counts + kNote);
    QCOMPARE(titles(), before);
    saveScreenshot(&w, "main-window-earlier-state");

    child<QAction>(&w, "reloadAction")->trigger();
    QVERIFY(settled());
    QCOMPARE(status->text(), counts);
    QVERIFY(titles().filter(QStringLiteral("Busy ")).size() == 1);
  }
};

QTEST_MAIN(MainWindowEarlierStateTest)
#include "main_window_earlier_state_test.moc"
