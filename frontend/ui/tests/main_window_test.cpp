// The main window over a real store and a generated local library: the saved view, browsing,
// drills, back, reload, search, the library error box, details, the Kobo offers and the saved
// geometry, driven as a user would and checked by what the window shows.
#include <memory>
#include <optional>
#include <set>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include "calibre_fixture.h"
#include "main_window.h"
#include "modal_catcher.h"
#include "plain_text_check.h"
#include "screenshots.h"
#include "status_label.h"
#include "store_testing.h"
#include "temp_dir.h"
#include "window_testing.h"
#include "test_images.h"
#include "theme.h"

using namespace shelvix::testing;

namespace {

QString str(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }


QStringList items(QComboBox* box) {
  QStringList out;
  for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
  return out;
}

// A window over a store of its own, which reads the settings file as it is built.
struct Window {
  std::unique_ptr<ShelvixStore> store = std::make_unique<ShelvixStore>();  // outlives the window
  std::unique_ptr<MainWindow> w;
  QStackedWidget* pages = nullptr;
  QListView* grid = nullptr;
  QListView* list = nullptr;
  QComboBox* browse = nullptr;
  QComboBox* sort = nullptr;
  QLabel* status = nullptr;

  Window() : w(std::make_unique<MainWindow>(*store)) {
    pages = child<QStackedWidget>(w.get(), "pages");
    grid = child<QListView>(w.get(), "gridView");
    list = child<QListView>(w.get(), "listView");
    browse = child<QComboBox>(w.get(), "browsePicker");
    sort = child<QComboBox>(w.get(), "sortPicker");
    status = child<QLabel>(w.get(), "statusLabel");
  }
  MainWindow* operator->() const { return w.get(); }
  QString page() const { return pages->currentWidget()->objectName(); }
  QAbstractItemModel* model() const { return grid->model(); }
  // The load that is running ends: the loading page goes.
  bool settled(int timeoutMs = 30000) const {
    return QTest::qWaitFor([&] { return page() != QLatin1String("loadingPage"); }, timeoutMs);
  }
  QString titleAt(int row) const { return model()->index(row, 0).data(BookModel::TitleRole).toString(); }
  // The view the window shows, or would show once the load ends.
  QListView* view() const { return child<QAction>(w.get(), "gridAction")->isChecked() ? grid : list; }
  void click(int row) const {
    QListView* view = this->view();
    view->scrollTo(model()->index(row, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(model()->index(row, 0)).center());
  }
};

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home;
  CalibreFixture library;

  void writeSettings(const std::function<void(AppSettings&)>& change = {}) {
    AppSettings s = localLibrary(library.root);
    s.CheckForUpdates = false;
    if (change) change(s);
    QVERIFY(saveSettings(s));
  }

  // Runs a search for the query from the search dialog; its results are loading when it returns.
  void searchFor(const Window& win, const QString& query) {
    ModalCatcher catcher([&](QWidget* w) {
      auto* dialog = qobject_cast<QDialog*>(w);
      dialog->findChildren<QLineEdit*>().first()->setText(query);
      dialog->accept();
    });
    child<QAction>(win.w.get(), "searchAction")->trigger();
    QVERIFY(catcher.waitFor(1));
  }

  // A library long enough to scroll in both views, whose every book has the tag "Every Book".
  std::optional<CalibreFixture> longLibrary;
  void writeLongLibrarySettings(const std::function<void(AppSettings&)>& change) {
    if (!longLibrary) {
      longLibrary = write_calibre_library(home->path() / "Long Library", {.books = 40, .seed = 8});
      calibre_sql(longLibrary->db, "INSERT INTO tags (name) VALUES ('Every Book'); INSERT INTO books_tags_link "
                                   "(book, tag) SELECT id, (SELECT id FROM tags WHERE name = 'Every Book') FROM books");
    }
    writeSettings([&](AppSettings& s) {
      s.LocalLibraryDir = str(longLibrary->root);
      change(s);
    });
  }

  int rowOf(const Window& win, const QString& title) {
    for (int r = 0; r < win.model()->rowCount(); ++r)
      if (win.titleAt(r) == title) return r;
    return -1;
  }

  std::set<QString> authorsOfLibrary() const {
    std::set<QString> out;
    for (const FixtureBook& b : library.books)
      for (const auto& a : b.authors) out.insert(QString::fromStdString(a));
    return out;
  }

 private slots:
  void initTestCase() {
    home = std::make_unique<TempHome>();
    setApplicationNames();
    CalibreFixtureSpec spec;
    spec.books = 40;
    spec.seed = 3;
    const std::string cover = make_test_image({ImageFormat::Jpeg, 400, 600});
    spec.cover = [&](const FixtureBook& b) { return b.id % 4 ? std::optional<std::string>(cover) : std::nullopt; };
    library = write_calibre_library(home->path() / "Calibre Library", spec);
  }

  void init() { writeSettings(); }

  void cleanupTestCase() { home.reset(); }

  // ---- construction and the saved view ----

  void the_window_is_fixed_in_width() {
    Window win;
    const int w = 844 + win->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    QCOMPARE(win->width(), w);
    QCOMPARE(win->minimumWidth(), w);
    QCOMPARE(win->maximumWidth(), w);
    QCOMPARE(win->height(), 818);
    QCOMPARE(win->windowTitle(), QStringLiteral("Marvek Shelvix"));
    QCOMPARE(win.pages->minimumHeight(), 612);
    auto* bar = child<QToolBar>(win.w.get(), "mainToolbar");
    const int p = bar->font().pointSize();
    QCOMPARE(bar->widgetForAction(child<QAction>(win.w.get(), "backAction"))->font().pointSize(), p + 3);
    QCOMPARE(bar->widgetForAction(child<QAction>(win.w.get(), "gridAction"))->font().pointSize(), 2 * (p + 3));
    QVERIFY(win.settled());
  }

  void the_saved_view_is_restored_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("sort");
    QTest::addColumn<QString>("view");
    QTest::addColumn<int>("browseIndex");
    QTest::addColumn<QStringList>("sortItems");
    QTest::addColumn<QString>("sortShown");
    QTest::addColumn<QString>("page");
    const QStringList books{"Newest", "Oldest", "Author", "A–Z", "Z–A"};
    const QStringList two{"A–Z", "Z–A"};
    const QStringList series{"Author", "A–Z", "Z–A"};
    QTest::newRow("books newest") << 0 << 3 << "grid" << 0 << books << "Newest" << "gridView";
    QTest::newRow("books oldest list") << 0 << 4 << "list" << 0 << books << "Oldest" << "listView";
    QTest::newRow("books natural") << 0 << 0 << "grid" << 0 << books << "Author" << "gridView";
    QTest::newRow("author natural") << 1 << 0 << "grid" << 1 << two << "A–Z" << "gridView";
    QTest::newRow("author z-a") << 1 << 2 << "grid" << 1 << two << "Z–A" << "gridView";
    QTest::newRow("author newest") << 1 << 3 << "grid" << 1 << two << "A–Z" << "gridView";
    QTest::newRow("series newest") << 2 << 3 << "grid" << 2 << series << "Author" << "gridView";
    QTest::newRow("series a-z") << 2 << 1 << "grid" << 2 << series << "A–Z" << "gridView";
    QTest::newRow("tags") << 3 << 0 << "grid" << 3 << two << "A–Z" << "gridView";
    QTest::newRow("clamped: 7 and -2") << 7 << -2 << "grid" << 3 << two << "A–Z" << "gridView";
    QTest::newRow("view in capitals") << 0 << 3 << "List" << 0 << books << "Newest" << "gridView";
  }
  void the_saved_view_is_restored() {
    QFETCH(int, mode);
    QFETCH(int, sort);
    QFETCH(QString, view);
    QFETCH(int, browseIndex);
    QFETCH(QStringList, sortItems);
    QFETCH(QString, sortShown);
    QFETCH(QString, page);
    writeSettings([&](AppSettings& s) {
      s.BrowseMode = mode;
      s.SortOrder = sort;
      s.ViewMode = view;
    });
    Window win;
    QCOMPARE(win.browse->currentIndex(), browseIndex);
    QCOMPARE(items(win.sort), sortItems);
    QCOMPARE(win.sort->currentText(), sortShown);
    QVERIFY(win.settled());
    QCOMPARE(win.page(), page);
    QVERIFY(win.model()->rowCount() > 0);
    // The view state went back to the file, within range.
    const AppSettings saved = loadSettings();
    QCOMPARE(saved.BrowseMode, browseIndex);
    QCOMPARE(saved.ViewMode, page == "listView" ? QStringLiteral("list") : QStringLiteral("grid"));
  }

  // A settings file that is not settings: the window says once, as plain text, that the
  // defaults are used and where the old file is kept; the next start says nothing.
  void a_settings_file_that_is_not_settings_is_said_once() {
    QFile file(settingsFilePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(R"({"LocalLibraryDir": "<b>Books</b>", "KoboIps": [)");
    file.close();
    const QString aside = settingsFilePath() + ".broken";
    PlainTextWalk walk;
    ModalCatcher catcher([&](QWidget* w) {
      walk = walkPlainTexts(w, {aside});
      if (auto* box = qobject_cast<QDialog*>(w)) box->reject();
    });
    {
      Window win;
      QVERIFY(catcher.waitFor(1));
      QCOMPARE(catcher.seen[0].className, QStringLiteral("QMessageBox"));
      QCOMPARE(catcher.seen[0].title, QStringLiteral("Settings Not Read"));
      QVERIFY2(walk.seen.contains(aside) && walk.faults.isEmpty(), qPrintable(catcher.seen[0].text));
      QVERIFY(win.settled());
    }
    Window again;
    QVERIFY(again.settled());
    QTest::qWait(300);
    QCOMPARE(catcher.seen.size(), 1);
    QVERIFY(QFile::remove(aside));
  }

  // ---- browsing ----

  void browse_drill_and_back() {
    Window win;
    QVERIFY(win.settled());
    QCOMPARE(win.model()->rowCount(), int(library.books.size()));
    QCOMPARE(win.status->text(), QStringLiteral("%1 books").arg(library.books.size()));
    QCOMPARE(win.status->styleSheet(), QStringLiteral("color: gray"));

    win.browse->setCurrentIndex(1);
    QVERIFY(win.settled());
    QCOMPARE(win.model()->rowCount(), int(authorsOfLibrary().size()));
    QCOMPARE(items(win.sort), (QStringList{"A–Z", "Z–A"}));
    QCOMPARE(loadSettings().BrowseMode, 1);

    // A click on an author drills into that author's books.
    const QString author = win.titleAt(0);
    win.click(0);
    QVERIFY(win.settled());
    int expected = 0;
    for (const FixtureBook& b : library.books)
      for (const auto& a : b.authors) expected += QString::fromStdString(a) == author;
    QCOMPARE(win.model()->rowCount(), expected);
    QCOMPARE(items(win.sort), (QStringList{"A–Z", "Z–A"}));

    // Back: the authors again.
    QTest::mouseClick(child<QToolBar>(win.w.get(), "mainToolbar")
                          ->widgetForAction(child<QAction>(win.w.get(), "backAction")),
                      Qt::LeftButton);
    QVERIFY(win.settled());
    QCOMPARE(win.model()->rowCount(), int(authorsOfLibrary().size()));

    // Series: a click drills into the series, ordered by index.
    win.browse->setCurrentIndex(2);
    QVERIFY(win.settled());
    QCOMPARE(items(win.sort), (QStringList{"Author", "A–Z", "Z–A"}));
    const QString series = win.titleAt(0);
    win.click(0);
    QVERIFY(win.settled());
    QCOMPARE(items(win.sort), (QStringList{"Index", "A–Z", "Z–A"}));
    QCOMPARE(win.sort->currentText(), QStringLiteral("Index"));
    for (int r = 0; r < win.model()->rowCount(); ++r) {
      QCOMPARE(win.model()->index(r, 0).data(BookModel::SeriesRole).toString(), series);
    }
    // Sorting inside the drill reloads the drill.
    win.sort->setCurrentIndex(2);
    QVERIFY(win.settled());
    QCOMPARE(win.model()->index(0, 0).data(BookModel::SeriesRole).toString(), series);

    // Tags: a click drills into the tag by its name.
    win.browse->setCurrentIndex(3);
    QVERIFY(win.settled());
    QVERIFY(win.model()->index(0, 0).data(BookModel::IsGroupRole).toBool());
    const QString tag = win.titleAt(0);
    win.click(0);
    QVERIFY(win.settled());
    QVERIFY(win.model()->rowCount() > 0);
    for (int r = 0; r < win.model()->rowCount(); ++r) {
      QVERIFY(win.model()->index(r, 0).data(BookModel::TagsRole).toString().split(", ").contains(tag));
    }
  }

  void sorting_books_and_the_view_toggle() {
    Window win;
    QVERIFY(win.settled());
    win.sort->setCurrentIndex(win.sort->findText("A–Z"));
    QVERIFY(win.settled());
    QCOMPARE(loadSettings().SortOrder, 1);
    QStringList titles;
    for (int r = 0; r < win.model()->rowCount(); ++r) titles << win.titleAt(r);
    QVERIFY(!titles.isEmpty());

    // The list toggle shows the list at once and saves the choice; no load starts.
    child<QAction>(win.w.get(), "listAction")->trigger();
    QCOMPARE(win.page(), QStringLiteral("listView"));
    QCOMPARE(loadSettings().ViewMode, QStringLiteral("list"));
    QVERIFY(child<QAction>(win.w.get(), "listAction")->isChecked());
    QVERIFY(!child<QAction>(win.w.get(), "gridAction")->isChecked());
    child<QAction>(win.w.get(), "gridAction")->trigger();
    QCOMPARE(win.page(), QStringLiteral("gridView"));
  }

  void the_empty_page_says_what_fits_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("then");
    QTest::addColumn<QString>("hint");
    QTest::newRow("an SMB library not set")
        << "smb" << 0 << "" << "Set the SMB server and Calibre path in Settings → SMB";
    QTest::newRow("a local library not set")
        << "local" << 0 << "" << "Choose the Calibre library folder in Settings → Library Source";
    QTest::newRow("a library that cannot be read")
        << "gone" << 0 << "" << "Choose the Calibre library folder in Settings → Library Source";
    QTest::newRow("a library whose first load timed out")
        << "library" << 0 << "time-out" << "Choose the Calibre library folder in Settings → Library Source";
    QTest::newRow("a search without hits") << "library" << 0 << "search" << "No books match the search";
    QTest::newRow("an author without books") << "library" << 1 << "drill" << "No books by this author";
    QTest::newRow("a library without books") << "library" << 0 << "DELETE FROM books" << "No books in this library";
    QTest::newRow("a library without authors")
        << "library" << 1 << "DELETE FROM books_authors_link" << "No authors in this library";
    QTest::newRow("a library without series")
        << "library" << 2 << "DELETE FROM books_series_link" << "No series in this library";
    QTest::newRow("a library without tags")
        << "library" << 3 << "DELETE FROM books_tags_link" << "No tags in this library";
  }
  void the_empty_page_says_what_fits() {
    QFETCH(QString, source);
    QFETCH(int, mode);
    QFETCH(QString, then);
    QFETCH(QString, hint);
    // An author whose only link names a book that is not there: listed, yet with no books. A
    // library of each case's own: the core keeps what it read of a library.
    const CalibreFixture own =
        write_calibre_library(home->path() / "Ghost Library" / QTest::currentDataTag(), {.books = 3, .seed = 6});
    calibre_sql(own.db, "INSERT INTO authors (name, sort) VALUES ('Aaron Ghost', 'Aaaa, Ghost')"
                        "; INSERT INTO books_authors_link (book, author) VALUES (999, last_insert_rowid())");
    if (then.startsWith("DELETE")) calibre_sql(own.db, then.toStdString());
    writeSettings([&](AppSettings& s) {
      s.LibrarySource = source == "smb" ? "smb" : "local";
      s.LocalLibraryDir = source == "library" ? str(own.root)
                          : source == "gone"  ? str(home->path() / "gone")
                                              : QStringLiteral("  ");
      s.BrowseMode = mode;
    });
    std::optional<LoadGate> gate;  // holds the first load, which the test then times out
    if (then == "time-out") {
      gate.emplace();
      gate->holdLoads();
    }
    std::optional<ModalCatcher> errorBox;  // closes the error box of a library that cannot be read
    if (source == "gone" || gate) errorBox.emplace();
    Window win;
    if (gate) {
      QVERIFY(gate->waitEntered());
      win.store->loads().expireTimeout();
    }
    if (errorBox) QVERIFY(errorBox->waitFor(1, 30000));
    errorBox.reset();
    QVERIFY(win.settled());
    if (then == "search") {
      searchFor(win, QStringLiteral("title:no such book anywhere"));
      QVERIFY(win.settled());
    } else if (then == "drill") {
      QCOMPARE(win.titleAt(0), QStringLiteral("Aaron Ghost"));
      win.click(0);
      QVERIFY(win.settled());
    }
    QCOMPARE(win.page(), QStringLiteral("emptyPage"));
    QCOMPARE(child<QLabel>(win.w.get(), "emptyHint")->text(), hint);
  }

  // Toggling the view while nothing is listed keeps the empty page and its hint.
  void toggling_the_view_keeps_the_empty_page() {
    writeSettings([](AppSettings& s) { s.LocalLibraryDir = "  "; });
    Window win;
    QVERIFY(win.settled());
    QCOMPARE(win.page(), QStringLiteral("emptyPage"));
    child<QAction>(win.w.get(), "listAction")->trigger();
    QCOMPARE(win.page(), QStringLiteral("emptyPage"));
    QVERIFY(child<QAction>(win.w.get(), "listAction")->isChecked());
    QCOMPARE(loadSettings().ViewMode, QStringLiteral("list"));
    child<QAction>(win.w.get(), "gridAction")->trigger();
    QCOMPARE(win.page(), QStringLiteral("emptyPage"));
  }

  void reload_reads_the_library_again() {
    const CalibreFixture own = write_calibre_library(home->path() / "Reloaded Library", {.books = 10, .seed = 9});
    writeSettings([&](AppSettings& s) { s.LocalLibraryDir = str(own.root); });
    Window win;
    QVERIFY(win.settled());
    QCOMPARE(win.model()->rowCount(), 10);
    calibre_sql(own.db, "DELETE FROM books WHERE id = 1");
    child<QAction>(win.w.get(), "reloadAction")->trigger();
    QCOMPARE(win.page(), QStringLiteral("loadingPage"));
    QVERIFY(win.settled());
    QCOMPARE(win.model()->rowCount(), 9);
  }

  void a_search_replaces_the_rows() {
    Window win;
    QVERIFY(win.settled());
    const FixtureBook& wanted = library.books.at(5);
    ModalCatcher catcher([&](QWidget* w) {
      auto* dialog = qobject_cast<QDialog*>(w);
      if (!dialog) return;
      const QList<QLineEdit*> fields = dialog->findChildren<QLineEdit*>();
      if (!fields.isEmpty()) fields.first()->setText(QStringLiteral("title:") + QString::fromStdString(wanted.title));
      dialog->accept();
    });
    child<QAction>(win.w.get(), "searchAction")->trigger();
    QVERIFY(catcher.waitFor(1));
    QCOMPARE(catcher.seen[0].title, QStringLiteral("Search Books"));
    QVERIFY(win.settled());
    QVERIFY(win.model()->rowCount() >= 1);
    bool found = false;
    for (int r = 0; r < win.model()->rowCount(); ++r)
      found |= win.model()->index(r, 0).data(BookModel::IdRole).toLongLong() == wanted.id;
    QVERIFY(found);
  }

  // A listing the user goes to opens at its first row, wherever the one left was scrolled to.
  void a_new_listing_opens_at_its_top_data() {
    QTest::addColumn<QString>("view");
    QTest::addColumn<QString>("action");
    for (const char* view : {"grid", "list"})
      for (const char* action : {"browse", "sort", "drill", "search", "reload from a search"})
        QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(view, action))) << view << action;
  }
  void a_new_listing_opens_at_its_top() {
    QFETCH(QString, view);
    QFETCH(QString, action);
    writeLongLibrarySettings([&](AppSettings& s) {
      s.ViewMode = view;
      s.BrowseMode = action == "drill" ? ShelvixStore::ModeTags : ShelvixStore::ModeBooks;
    });
    Window win;
    win->show();
    QVERIFY(QTest::qWaitForWindowExposed(win.w.get()));
    QVERIFY(win.settled());
    if (action == "reload from a search") {
      searchFor(win, "e");
      QVERIFY(win.settled());
    }
    QScrollBar* bar = win.view()->verticalScrollBar();
    win.view()->scrollToBottom();
    QVERIFY(bar->value() > 0);
    if (action == "browse") {
      win.browse->setCurrentIndex(ShelvixStore::ModeAuthor);
    } else if (action == "sort") {
      win.sort->setCurrentIndex(win.sort->findText("A–Z"));
    } else if (action == "drill") {
      win.click(rowOf(win, "Every Book"));
    } else if (action == "search") {
      searchFor(win, "e");
    } else {
      child<QAction>(win.w.get(), "reloadAction")->trigger();
    }
    QVERIFY(win.settled());
    QVERIFY(bar->maximum() > 0);  // the new listing could have opened elsewhere
    QCOMPARE(bar->value(), 0);
  }

  // Back from a search or a drill brings the listing back as the user left it, scrolled to the
  // same place with the same item current; so does a Reload of the listing shown.
  void a_listing_comes_back_where_the_user_was_data() {
    QTest::addColumn<QString>("view");
    QTest::addColumn<QString>("left");
    for (const char* view : {"grid", "list"})
      for (const char* left : {"search", "drill", "reload"})
        QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(view, left))) << view << left;
  }
  void a_listing_comes_back_where_the_user_was() {
    QFETCH(QString, view);
    QFETCH(QString, left);
    writeLongLibrarySettings([&](AppSettings& s) {
      s.ViewMode = view;
      s.BrowseMode = left == "drill" ? ShelvixStore::ModeTags : ShelvixStore::ModeBooks;
    });
    Window win;
    win->show();
    QVERIFY(QTest::qWaitForWindowExposed(win.w.get()));
    QVERIFY(win.settled());
    QListView* v = win.view();
    // Part-way down, neither end, with the tag or a book in the middle current.
    const int row = left == "drill" ? rowOf(win, "Every Book") : win.model()->rowCount() / 2;
    v->scrollTo(win.model()->index(row, 0), QAbstractItemView::PositionAtTop);
    v->setCurrentIndex(win.model()->index(row, 0));
    const int place = v->verticalScrollBar()->value();
    QVERIFY(place > 0 && place < v->verticalScrollBar()->maximum());
    if (left == "reload") {
      child<QAction>(win.w.get(), "reloadAction")->trigger();
    } else {
      if (left == "drill")
        win.click(row);
      else
        searchFor(win, "e");
      QVERIFY(win.settled());
      v->scrollToBottom();
      QTest::mouseClick(child<QToolBar>(win.w.get(), "mainToolbar")
                            ->widgetForAction(child<QAction>(win.w.get(), "backAction")),
                        Qt::LeftButton);
    }
    QVERIFY(win.settled());
    QCOMPARE(v->verticalScrollBar()->value(), place);
    QCOMPARE(v->currentIndex().row(), row);
  }

  // ---- the keyboard ----

  // Right, Right, Enter: the third tile is marked on screen as the current one, and Enter opens
  // that book's details.
  void the_current_tile_is_marked_and_enter_opens_it() {
    Window win;
    win->show();
    QVERIFY(QTest::qWaitForWindowExposed(win.w.get()));
    QVERIFY(win.settled());
    win->activateWindow();
    win.grid->setFocus();
    QTRY_VERIFY(win.grid->hasFocus());
    QTest::keyClick(win.grid, Qt::Key_Right);
    QTest::keyClick(win.grid, Qt::Key_Right);
    QCOMPARE(win.grid->currentIndex().row(), 2);
    // Above the covers, a tile shows only the view's background, unless it is marked.
    const QImage shown = win.grid->viewport()->grab().toImage();
    const auto band = [&](int row) {
      const QRect r = win.grid->visualRect(win.model()->index(row, 0));
      return shown.copy(QRect(r.x() + 20, r.y() + 1, r.width() - 40, 2));
    };
    QImage background(band(1).size(), band(1).format());
    background.fill(win.grid->palette().color(QPalette::Base));
    QCOMPARE(band(1), background);
    QVERIFY(band(2) != background);

    ModalCatcher details;
    QTest::keyClick(win.grid, Qt::Key_Return);
    QVERIFY(details.waitFor(1));
    QCOMPARE(details.seen[0].className, QStringLiteral("BookInfoDialog"));
    QVERIFY2(details.seen[0].text.contains(win.titleAt(2)), qPrintable(details.seen[0].text));
  }

  // Search, Back, Reload and Exit answer the platform's standard keys beside their entries.
  void standard_keys_run_their_commands_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("key");
    QTest::newRow("search") << "searchAction" << int(QKeySequence::Find);
    QTest::newRow("back") << "backAction" << int(QKeySequence::Back);
    QTest::newRow("reload") << "reloadAction" << int(QKeySequence::Refresh);
    QTest::newRow("exit") << "exitAction" << int(QKeySequence::Quit);
  }
  void standard_keys_run_their_commands() {
    QFETCH(QString, action);
    QFETCH(int, key);
    Window win;
    win->show();
    QVERIFY(QTest::qWaitForWindowExposed(win.w.get()));
    QVERIFY(win.settled());
    QAction* command = child<QAction>(win.w.get(), qPrintable(action));
    const QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::StandardKey(key));
    QCOMPARE(command->shortcuts(), keys);
    disconnect(command, nullptr, qApp, nullptr);  // Exit would end the test's event loops
    QSignalSpy triggered(command, &QAction::triggered);
    ModalCatcher dialogs;  // the search dialog, cancelled
    for (const QKeySequence& k : keys) {
      QTest::keySequence(win.grid, k);
      QVERIFY(win.settled());
    }
    QCOMPARE(triggered.size(), keys.size());
  }

  // Qt runs neither of two commands that share a key: every key of the window is one command's.
  void no_two_commands_share_a_key() {
    Window win;
    QVERIFY(win.settled());
    QHash<QKeySequence, QString> owner;
    for (const QAction* a : win->findChildren<QAction*>()) {
      for (const QKeySequence& k : a->shortcuts()) {
        QVERIFY2(!owner.contains(k), qPrintable(k.toString() + ": " + owner.value(k) + " and " + a->text()));
        owner.insert(k, a->text());
      }
    }
    QVERIFY(owner.contains(QKeySequence(QKeySequence::New)));
  }

  // ---- library errors ----

  void the_library_error_box_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("boxes");
    QTest::addColumn<QString>("then");
    QTest::newRow("cancel: nothing") << "Cancel" << 1 << "";
    QTest::newRow("no: the load again") << "No" << 2 << "Calibre Database";
    QTest::newRow("yes: the settings") << "Yes" << 2 << "Settings";
  }
  void the_library_error_box() {
    QFETCH(QString, button);
    QFETCH(int, boxes);
    QFETCH(QString, then);
    writeSettings([&](AppSettings& s) { s.LocalLibraryDir = str(home->path() / "gone"); });
    int shown = 0;
    ModalCatcher catcher([&](QWidget* w) {
      if (auto* box = qobject_cast<QMessageBox*>(w); box && shown++ == 0) {
        QVERIFY(clickButton(box, "&" + button) || clickButton(box, button));
      } else if (auto* d = qobject_cast<QDialog*>(w)) {
        d->reject();
      }
    });
    Window win;
    QVERIFY(catcher.waitFor(boxes, 30000));
    QTest::qWait(300);
    QCOMPARE(catcher.seen.size(), boxes);
    QCOMPARE(catcher.seen[0].title, QStringLiteral("Calibre Database"));
    QVERIFY(catcher.seen[0].text.endsWith("\nDetails saved to errors.log in the data folder.\n\nOpen Settings?"));
    // A local library's box points at its folder, not at the SMB fields.
    QVERIFY2(catcher.seen[0].text.contains("Check the Local Calibre Path in Settings → Library Source."),
             qPrintable(catcher.seen[0].text));
    if (!then.isEmpty()) QCOMPARE(catcher.seen[1].title, then);
    QVERIFY(win.settled());
    QCOMPARE(win.page(), QStringLiteral("emptyPage"));
  }

  void library_errors_show_one_box_at_a_time() {
    writeSettings([&](AppSettings& s) { s.LocalLibraryDir = str(home->path() / "gone"); });
    ModalCatcher catcher;  // closes each box
    Window win;
    QVERIFY(catcher.waitFor(1, 30000));
    for (int i = 0; i < 3; ++i) QMetaObject::invokeMethod(win.w.get(), "onDbError", Q_ARG(QString, "boom"));
    QVERIFY(catcher.waitFor(2));
    QTest::qWait(300);
    QCOMPARE(catcher.seen.size(), 2);
  }

  void without_a_library_errors_show_no_box() {
    writeSettings([&](AppSettings& s) { s.LocalLibraryDir = "  "; });
    ModalCatcher catcher;
    Window win;
    QVERIFY(win.settled());
    QMetaObject::invokeMethod(win.w.get(), "onDbError", Q_ARG(QString, "boom"));
    QTest::qWait(300);
    QVERIFY(catcher.seen.isEmpty());
    QCOMPARE(win.page(), QStringLiteral("emptyPage"));
  }

  // ---- details ----

  void a_click_opens_the_details_once() {
    Window win;
    QVERIFY(win.settled());
    ModalCatcher catcher;
    // A double click: the click, then the activation.
    win.click(0);
    emit win.grid->activated(win.model()->index(0, 0));
    QVERIFY(catcher.waitFor(1));
    QTest::qWait(300);
    QCOMPARE(catcher.seen.size(), 1);
    QCOMPARE(catcher.seen[0].className, QStringLiteral("BookInfoDialog"));
    // And again: nothing is left waiting.
    win.click(1);
    QVERIFY(catcher.waitFor(2));
  }

  // A details request made while a listing loads is dropped by the store; the window must not
  // wait for it, or no details would open for the rest of the session.
  void a_details_request_dropped_during_a_load_does_not_block_later_ones() {
    Window win;
    QVERIFY(win.settled());
    ModalCatcher catcher;
    {
      LoadGate gate;
      gate.holdLoads();
      child<QAction>(win.w.get(), "reloadAction")->trigger();
      QCOMPARE(win.page(), QStringLiteral("loadingPage"));
      emit win.grid->activated(win.model()->index(0, 0));  // the old rows are still in the model
      gate.release();
      QVERIFY(win.settled());
    }
    QTest::qWait(200);
    QVERIFY(catcher.seen.isEmpty());
    win.click(0);
    QVERIFY(catcher.waitFor(1));
    QCOMPARE(catcher.seen[0].className, QStringLiteral("BookInfoDialog"));
  }

  // A browse mode picked while a listing loads: the sort picker shows what will be loaded, the
  // series, while the books are still on screen; the series follow once the books have landed.
  void the_pickers_show_what_a_load_asked_for_during_another_will_bring() {
    Window win;
    QVERIFY(win.settled());
    LoadGate gate;
    gate.holdLoads();
    child<QAction>(win.w.get(), "reloadAction")->trigger();
    QCOMPARE(win.page(), QStringLiteral("loadingPage"));
    win.browse->setCurrentIndex(2);
    QCOMPARE(items(win.sort), (QStringList{"Author", "A–Z", "Z–A"}));
    gate.release(2);  // the books, then the series
    QVERIFY(win.settled());
    QVERIFY2(win.status->text().endsWith(QStringLiteral(" series")), qPrintable(win.status->text()));
    QCOMPARE(items(win.sort), (QStringList{"Author", "A–Z", "Z–A"}));
  }

  // What the context menu of a row offers: nothing for a group, two commands for a book. The
  // command `choose` is taken when offered, else the menu is closed.
  QStringList contextMenuOf(const Window& win, int row, const QString& choose = {}) {
    QStringList offered;
    QTimer poll;  // runs inside the menu's own event loop until the menu is up
    connect(&poll, &QTimer::timeout, this, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (!menu) return;
      poll.stop();
      QAction* chosen = nullptr;
      for (QAction* a : menu->actions()) {
        offered << a->text();
        if (a->text() == choose) chosen = a;
      }
      menu->setActiveAction(chosen);
      QTest::keyClick(menu, chosen ? Qt::Key_Return : Qt::Key_Escape);
    });
    poll.start(5);
    const QRect r = win.grid->visualRect(win.model()->index(row, 0));
    emit win.grid->customContextMenuRequested(r.center());
    return offered;
  }

  void context_menus() {
    Window win;
    win->show();
    QVERIFY(win.settled());
    QCOMPARE(contextMenuOf(win, 0), (QStringList{"Show Details", "Open on Kobo"}));
    win.browse->setCurrentIndex(1);
    QVERIFY(win.settled());
    QCOMPARE(contextMenuOf(win, 0), QStringList());
  }

  // While the authors load after "Authors" was picked, the books are still the rows: an
  // activation of one is that book's (its details, which the store drops during a load), never
  // an author to open, and its context menu still opens that book on the Kobo.
  void a_book_row_stays_a_book_while_the_authors_load() {
    writeSettings([](AppSettings& s) {
      s.KoboIps = {"127.0.0.4"};
      s.KoboIp = "127.0.0.4";
      s.KoboHandoffPromptDone = true;
    });
    ModalCatcher boxes;  // the Kobo failure of the open, closed
    Window win;
    win->show();
    QVERIFY(QTest::qWaitForWindowExposed(win.w.get()));
    QVERIFY(win.settled());
    LoadGate gate;
    gate.holdLoads();
    child<QAction>(win.w.get(), "reloadAction")->trigger();
    QVERIFY(gate.waitEntered());
    win.browse->setCurrentIndex(1);
    gate.release();
    QVERIFY(gate.waitEntered());  // the authors, held; the books have landed
    QVERIFY(win.store->isLoading());
    QCOMPARE(win.model()->rowCount(), int(library.books.size()));
    const QModelIndex book = win.model()->index(2, 0);
    emit win.grid->clicked(book);
    emit win.grid->activated(book);
    QVERIFY(!win.store->wantedListing().drill());
    QCOMPARE(win.store->wantedListing().mode, ShelvixStore::ModeAuthor);
    QCOMPARE(contextMenuOf(win, 2, "Open on Kobo"), (QStringList{"Show Details", "Open on Kobo"}));
    QCOMPARE(win.status->text(), QStringLiteral("Opening “%1” on Kobo…").arg(win.titleAt(2)));
    gate.release();
    QVERIFY(win.settled());
    QCOMPARE(gate.seen(), QList<LoadKind>({LoadKind::Root, LoadKind::Root}));  // no author was opened
    QCOMPARE(win.model()->rowCount(), int(authorsOfLibrary().size()));
  }

  // ---- texts from the library and the device ----

  // Titles, authors, tags and the core's messages are shown as they are, whatever markup they
  // look like: in the status bar and in a book's details.
  void library_texts_are_shown_as_plain_text() {
    const CalibreFixture own = write_calibre_library(home->path() / "Markup Library", {.books = 6, .seed = 4});
    const FixtureBook* book = nullptr;
    for (const FixtureBook& b : own.books) {
      if (b.publisher && !book) book = &b;
    }
    QVERIFY(book);
    const std::string id = std::to_string(book->id);
    calibre_sql(own.db, "UPDATE books SET title = 'Styling the <table> Element' WHERE id = " + id +
                            "; UPDATE authors SET name = 'Cats & <b>Dogs</b>' WHERE id = (SELECT author FROM "
                            "books_authors_link WHERE book = " + id + " ORDER BY id LIMIT 1)"
                            "; UPDATE publishers SET name = 'HTML <script> Secrets' WHERE id = (SELECT publisher "
                            "FROM books_publishers_link WHERE book = " + id + ")"
                            "; INSERT INTO tags (name) VALUES ('<i>Noir</i> &amp; more')"
                            "; INSERT INTO books_tags_link (book, tag) VALUES (" + id + ", last_insert_rowid())"
                            "; INSERT OR REPLACE INTO comments (book, text) VALUES (" + id + ", '<p>&lt;b style=&quot;"
                            "font-size:40pt;color:red&quot;&gt;Glass Road&lt;/b&gt;&lt;td background=&quot;file:///etc/"
                            "hostname&quot;&gt;</p><p>The house &amp; what came after.</p>')");
    writeSettings([&](AppSettings& s) { s.LocalLibraryDir = str(own.root); });
    Window win;
    QVERIFY(win.settled());

    const QString title = QStringLiteral("Styling the <table> Element");
    for (const QString& status : {QStringLiteral("Opening “%1” on Kobo…").arg(title), "Not on Kobo: " + title,
                                  QStringLiteral("Kobo failed: <no route> & no answer")}) {
      QMetaObject::invokeMethod(win.w.get(), "onStatus", Q_ARG(QString, status), Q_ARG(bool, true), Q_ARG(bool, false));
      const PlainTextWalk walk = walkPlainTexts(win.w.get(), {status});
      QVERIFY2(walk.faults.isEmpty(), qPrintable(walk.faults.join('\n')));
      QVERIFY2(walk.seen.contains(status), qPrintable(status));
    }

    // The description as its author wrote it, paragraph by paragraph: markup it quotes is text.
    const QString comments = "<b style=\"font-size:40pt;color:red\">Glass Road</b><td background=\"file:///etc/hostname\">"
                             "\nThe house & what came after.";
    const QStringList outside{title, "Cats & <b>Dogs</b>", "HTML <script> Secrets", "<i>Noir</i> &amp; more", comments};
    PlainTextWalk details;
    ModalCatcher catcher([&](QWidget* w) {
      details = walkPlainTexts(w, outside);
      if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    });
    int row = 0;
    while (row < win.model()->rowCount() && win.model()->index(row, 0).data(BookModel::IdRole).toLongLong() != book->id)
      ++row;
    win.click(row);
    QVERIFY(catcher.waitFor(1));
    QCOMPARE(catcher.seen[0].className, QStringLiteral("BookInfoDialog"));
    QVERIFY2(details.faults.isEmpty(), qPrintable(details.faults.join('\n')));
    QCOMPARE(details.seen, QSet<QString>(outside.begin(), outside.end()));
  }

  // The message boxes that carry a text from the device or the core show it as it is: the copy
  // offer, a Kobo failure, the library error box.
  void message_boxes_show_outside_texts_plain_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("text");
    QTest::newRow("the copy offer") << "missing" << "<b>Dune</b> & Co. is not on the Kobo";
    QTest::newRow("a Kobo failure") << "failed" << "ssh: <no route> &amp; no answer";
    QTest::newRow("the library error box") << "" << "Calibre database not found at file:///<i>Books</i>/metadata.db";
  }
  void message_boxes_show_outside_texts_plain() {
    QFETCH(QString, status);
    QFETCH(QString, text);
    Window win;
    QVERIFY(win.settled());
    PlainTextWalk walk;
    ModalCatcher catcher([&](QWidget* w) {
      walk = walkPlainTexts(w, {text});
      if (auto* box = qobject_cast<QDialog*>(w)) box->reject();
    });
    if (status.isEmpty()) {
      QMetaObject::invokeMethod(win.w.get(), "onDbError", Q_ARG(QString, text));
    } else {
      const QJsonObject outcome{{"status", status}, {"message", text}};
      QMetaObject::invokeMethod(win.w.get(), "onKoboOutcome", Q_ARG(qlonglong, 3), Q_ARG(QString, "<u>Dune</u>"),
                                Q_ARG(QString, "Frank Herbert"), Q_ARG(KoboReply, KoboReply::fromJson(outcome)));
    }
    QVERIFY(catcher.waitFor(1));
    QCOMPARE(catcher.seen[0].className, QStringLiteral("QMessageBox"));
    QVERIFY2(walk.faults.isEmpty(), qPrintable(walk.faults.join('\n')));
    QVERIFY2(walk.seen.contains(text), qPrintable(catcher.seen[0].text));
  }

  // ---- Kobo ----

  // The offer copies the book the outcome is about, even when another book's details were
  // opened since.
  void the_offer_copies_the_book_of_the_outcome() {
    writeSettings([](AppSettings& s) { s.KoboIps = {"127.0.0.4"}; s.KoboIp = "127.0.0.4"; });
    Window win;
    QVERIFY(win.settled());
    {
      ModalCatcher details;  // a details dialog of another book, closed
      win.click(3);
      QVERIFY(details.waitFor(1));
    }
    ModalCatcher offer([](QWidget* w) {
      if (auto* box = qobject_cast<QMessageBox*>(w)) clickButton(box, "OK") || clickButton(box, "&OK");
    });
    const FixtureBook& asked = library.books.at(7);
    const QJsonObject outcome{{"status", "missing"}, {"message", "Not found on the Kobo"}, {"size_bytes", 5000000}};
    QMetaObject::invokeMethod(win.w.get(), "onKoboOutcome", Q_ARG(qlonglong, asked.id),
                              Q_ARG(QString, QString::fromStdString(asked.title)), Q_ARG(QString, QString()),
                              Q_ARG(KoboReply, KoboReply::fromJson(outcome)));
    QVERIFY(offer.waitFor(1));
    QCOMPARE(offer.seen[0].title, QStringLiteral("Not on Kobo"));
    QCOMPARE(offer.seen[0].text, QStringLiteral("Not found on the Kobo\n\nSync this 4.8 MB book to Kobo via WiFi?"));
    // The copy started, of that book.
    QCOMPARE(win.status->text(), QStringLiteral("Syncing “%1” to Kobo…").arg(QString::fromStdString(asked.title)));
  }

  void kobo_status_stays_until_back_or_browse() {
    Window win;
    QVERIFY(win.settled());
    QMetaObject::invokeMethod(win.w.get(), "onStatus", Q_ARG(QString, "Opened on Kobo: X"), Q_ARG(bool, true),
                              Q_ARG(bool, true));
    QCOMPARE(win.status->styleSheet(), QStringLiteral("color: green"));
    win.sort->setCurrentIndex(win.sort->findText("Oldest"));
    QVERIFY(win.settled());
    QCOMPARE(win.status->text(), QStringLiteral("Opened on Kobo: X"));
    win.browse->setCurrentIndex(1);
    QVERIFY(win.settled());
    QCOMPARE(win.status->text(), QStringLiteral("%1 authors").arg(authorsOfLibrary().size()));
  }

  // A long Kobo failure is cut with an ellipsis in the status bar, whole in its tool tip.
  void a_long_status_is_elided_with_the_whole_text_in_its_tool_tip() {
    Window win;
    win->show();
    QVERIFY(QTest::qWaitForWindowExposed(win.w.get()));
    QVERIFY(win.settled());
    const QString text = "Kobo failed: " + QString(160, QLatin1Char('x')) + " " + QString(160, QLatin1Char('y'));
    QMetaObject::invokeMethod(win.w.get(), "onStatus", Q_ARG(QString, text), Q_ARG(bool, true), Q_ARG(bool, false));
    QCOMPARE(win->width(), 844 + win->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    QCOMPARE(win.status->text(), text);
    const QString shown = static_cast<StatusLabel*>(win.status)->shownText();
    QVERIFY2(shown.endsWith(QStringLiteral("…")) && shown.size() < text.size(), qPrintable(shown));
    QCOMPARE(shownToolTipOf(win.status), text);
  }

  // Settings saved over the settings as they are by then: a view and a geometry saved while
  // the dialog was open stay, and the dialog's own change arrives.
  void saving_settings_keeps_what_the_window_saved_meanwhile() {
    Window win;
    win->show();
    QVERIFY(QTest::qWaitForWindowExposed(win.w.get()));
    QVERIFY(win.settled());
    QByteArray geometry;
    ModalCatcher catcher([&](QWidget* w) {
      win.browse->setCurrentIndex(2);
      win->resize(win->width(), 900);
      QMetaObject::invokeMethod(win.w.get(), "saveGeometrySetting");
      geometry = win->saveGeometry();
      child<QCheckBox>(w, "diagLogging")->setChecked(true);
      qobject_cast<QDialog*>(w)->accept();
    });
    child<QAction>(win.w.get(), "settingsAction")->trigger();
    QVERIFY(catcher.waitFor(1));
    QCOMPARE(catcher.seen[0].title, QStringLiteral("Settings"));
    QVERIFY(win.settled());
    const AppSettings saved = loadSettings();
    QCOMPARE(saved.BrowseMode, 2);
    QCOMPARE(saved.WindowGeometry, geometry);
    QVERIFY(saved.DiagLogging);
  }

  // A settings save that fails says why in a plain message naming the file, and the settings
  // window stays open with what was typed; nothing is acted on.
  void a_settings_save_that_fails_says_why_and_keeps_the_dialog_open() {
    Window win;
    QVERIFY(win.settled());
    QVERIFY(QFile::remove(settingsFilePath()));
    QVERIFY(QDir().mkpath(settingsFilePath()));  // a folder where the file goes
    const auto removeFolder = qScopeGuard([] { QDir(settingsFilePath()).removeRecursively(); });
    PlainTextWalk walk;
    QString typedAfter;
    ModalCatcher catcher([&](QWidget* w) {
      if (auto* box = qobject_cast<QMessageBox*>(w)) {
        walk = walkPlainTexts(box, {settingsFilePath()});
        box->accept();
      } else if (catcher.seen.size() == 1) {
        child<QLineEdit>(w, "host")->setText("typed-nas");
        // Pressed once this returns: the message it brings is another modal window to catch.
        QTimer::singleShot(0, child<QDialogButtonBox>(w, "buttons")->button(QDialogButtonBox::Save),
                           &QPushButton::click);
      } else {
        typedAfter = child<QLineEdit>(w, "host")->text();
        qobject_cast<QDialog*>(w)->reject();
      }
    });
    child<QAction>(win.w.get(), "settingsAction")->trigger();
    QVERIFY(catcher.waitFor(3));
    QCOMPARE(catcher.seen[1].title, QStringLiteral("Settings Not Saved"));
    QVERIFY2(catcher.seen[1].text.contains("Filename refers to a directory"), qPrintable(catcher.seen[1].text));
    QVERIFY2(walk.seen.contains(settingsFilePath()) && walk.faults.isEmpty(), qPrintable(catcher.seen[1].text));
    QCOMPARE(catcher.seen[2].title, QStringLiteral("Settings"));
    QCOMPARE(typedAfter, QStringLiteral("typed-nas"));
    QVERIFY(win.store->settings().SmbServers.isEmpty());
    QVERIFY(!errorLogLines(*win.store).filter("[settings]").filter("Filename refers to a directory").isEmpty());
  }

  // ---- geometry ----

  void geometry_is_saved_and_restored() {
    {
      Window win;
      win->show();
      QVERIFY(QTest::qWaitForWindowExposed(win.w.get()));
      win->resize(win->width(), 900);
      QTRY_VERIFY_WITH_TIMEOUT(!loadSettings().WindowGeometry.isEmpty(), 5000);
      QTRY_COMPARE_WITH_TIMEOUT(loadSettings().WindowGeometry, win->saveGeometry(), 5000);
      win->close();
      QVERIFY(win.settled());
    }
    Window again;
    QCOMPARE(again->height(), 900);
    QCOMPARE(again->width(), 844 + again->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    QVERIFY(again.settled());
  }

  void a_place_on_a_missing_screen_is_centred() {
    {
      Window win;
      win->move(50000, 50000);
      win->close();
      QVERIFY(win.settled());
    }
    Window again;
    QVERIFY(QGuiApplication::screenAt(again->frameGeometry().center()));
    QVERIFY(again.settled());
  }

  // ---- pictures ----

  void screenshots() {
    for (int theme : {kThemeLight, kThemeDark}) {
      applyTheme(theme);
      for (const char* view : {"grid", "list"}) {
        writeSettings([&](AppSettings& s) { s.ViewMode = view; });
        Window win;
        win->show();
        QVERIFY(QTest::qWaitForWindowExposed(win.w.get()));
        QVERIFY(win.settled());
        // Until the visible covers are in; a screenshot without them is still worth taking.
        (void)QTest::qWaitFor(
            [&] { return !win.model()->index(0, 0).data(BookModel::CoverRole).value<QPixmap>().isNull(); }, 10000);
        // Moved to by the keyboard: the third item is the current one.
        win->activateWindow();
        win.view()->setFocus();
        (void)QTest::qWaitFor([&] { return win.view()->hasFocus(); });
        for (int i = 0; i < 2; ++i) QTest::keyClick(win.view(), win.view() == win.grid ? Qt::Key_Right : Qt::Key_Down);
        QTest::qWait(300);
        saveScreenshot(win.w.get(), QStringLiteral("main-window-%1-%2")
                                        .arg(view, theme == kThemeDark ? "dark" : "light")
                                        .toLatin1()
                                        .constData());
      }
    }
    // The empty page of a local library not set, under a long Kobo failure.
    for (int theme : {kThemeLight, kThemeDark}) {
      applyTheme(theme);
      writeSettings([](AppSettings& s) { s.LocalLibraryDir = "  "; });
      Window win;
      win->show();
      QVERIFY(QTest::qWaitForWindowExposed(win.w.get()));
      QVERIFY(win.settled());
      QMetaObject::invokeMethod(win.w.get(), "onStatus",
                                Q_ARG(QString, "Kobo failed: Kobo is sleeping or unreachable at 192.168.1.20 — press "
                                               "power button to wake, then try again. (ssh: connect timed out after "
                                               "6 s; keys tried: id_ed25519, id_rsa)"),
                                Q_ARG(bool, true), Q_ARG(bool, false));
      QTest::qWait(100);
      saveScreenshot(win.w.get(), theme == kThemeDark ? "main-window-empty-dark" : "main-window-empty-light");
    }
    applyTheme(kThemeLight);
    writeSettings([&](AppSettings& s) { s.LocalLibraryDir = str(home->path() / "gone"); });
    ModalCatcher catcher([](QWidget* w) {
      saveScreenshot(w, "library-error-box");
      if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    });
    Window win;
    win->show();
    QVERIFY(catcher.waitFor(1, 30000));
  }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
