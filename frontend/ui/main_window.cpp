/*
 * Ties the store to the widgets in both directions. User actions become calls on the store, and
 * the store's signals choose the page, the status text or the box to show. The sort picker is
 * refilled after calls that change the listing, because the orders on offer depend on what will be
 * loaded. Three flags carry state between signals: one for a details request still unanswered, one
 * for a Kobo text that holds the status line, and one for a database error box that is queued or
 * open. The constructor builds the widgets, connects the signals, restores the saved view and then
 * starts the first load.
 */
#include "main_window.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>

#include "about_dialog.h"
#include "book_delegates.h"
#include "book_info_dialog.h"
#include "help_dialog.h"
#include "kobo_prompts.h"
#include "picker_items.h"
#include "plain_message.h"
#include "search_dialog.h"
#include "settings_dialog.h"
#include "status_label.h"
#include "theme.h"

namespace {

QWidget* fixedSpacer(QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setFixedWidth(12);
  w->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  return w;
}

QLabel* centredLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

void enlargeButton(QToolBar* bar, QAction* action, int pointSize) {
  // The bar has a button for an action only once the action was added to it; for an unknown action
  // nothing happens.
  if (QWidget* w = bar->widgetForAction(action)) {
    QFont f = bar->font();
    f.setPointSize(pointSize);
    w->setFont(f);
  }
}

// What became of a settings file that was not settings, for the user: said once, at the start.
QString setAsideMessage(const SetAsideSettings& aside) {
  const QString what = QStringLiteral("The settings file could not be read (%1), so Marvek Shelvix started with its "
                                      "default settings.\n\n")
                           .arg(aside.reason);
  if (aside.movedTo.isEmpty()) {
    // Both values go into one arg() call, so a "%2" inside the error text is not mistaken for the
    // path's placeholder.
    return what + QStringLiteral("It was left where it is (%1), and nothing is saved over it:\n%2")
                      .arg(aside.moveError, QDir::toNativeSeparators(aside.path));
  }
  return what + QStringLiteral("The old file is kept as it was, under a new name:\n%1")
                    .arg(QDir::toNativeSeparators(aside.movedTo));
}

}  // namespace

MainWindow::MainWindow(ShelvixStore& shelvixStore, QWidget* parent) : QMainWindow(parent), store(shelvixStore) {
  setWindowTitle(QStringLiteral("Marvek Shelvix"));
  // 844 pixels hold four of the grid's 200-pixel cells but not five. The style's scroll bar width
  // comes on top, so a wider bar does not eat into the columns.
  const int w = 844 + style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  resize(w, 818);
  setFixedWidth(w);

  buildMenus();
  buildToolbar();
  buildPages();

  statusLabel = new StatusLabel(this);
  statusLabel->setObjectName(QStringLiteral("statusLabel"));
  statusLabel->setContentsMargins(12, 4, 12, 4);
  statusBar()->addPermanentWidget(statusLabel, 1);

  // Asked for only after the menus, toolbar, pages and status bar exist, since the hint is worked
  // out from them.
  setMinimumHeight(minimumSizeHint().height());
  restoreGeometrySetting();

  // Each move or resize restarts this one-second countdown, so dragging the window writes its
  // geometry when it comes to rest instead of at every step.
  geometryTimer.setSingleShot(true);
  geometryTimer.setInterval(1000);
  connect(&geometryTimer, &QTimer::timeout, this, &MainWindow::saveGeometrySetting);

  // Connected before the first reload below, so that nothing the store reports about that load is
  // missed.
  connect(&store, &ShelvixStore::countsChanged, this, &MainWindow::onCounts);
  connect(&store, &ShelvixStore::statusChanged, this, &MainWindow::onStatus);
  connect(&store, &ShelvixStore::loadingChanged, this, &MainWindow::onLoading);
  connect(&store, &ShelvixStore::dbError, this, &MainWindow::onDbError);
  // The outcome together with the book it is about: the offer copies that book.
  connect(&store, &ShelvixStore::koboOutcomeFor, this, &MainWindow::onKoboOutcome);
  connect(&store, &ShelvixStore::handoffOffer, this, &MainWindow::onHandoffOffer);
  connect(&store, &ShelvixStore::detailReady, this, &MainWindow::onDetailReady);

  // Comes before the reload, so that the first load already uses the saved browse mode and sort
  // order.
  restoreViewState();
  store.reload(false);
  if (store.settings().CheckForUpdates) updateChecker.check(this, true);
  if (const std::optional<SetAsideSettings>& aside = store.settingsSetAsideAtStart()) {
    // The box waits for the event loop, so the constructor can finish first. The text is built now
    // and moved into the lambda, which then needs nothing from the store.
    QTimer::singleShot(0, this, [this, text = setAsideMessage(*aside)] {
      showPlainMessage(this, QMessageBox::Warning, QStringLiteral("Settings Not Read"), text);
    });
  }
}

void MainWindow::buildMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  QAction* newWindow = file->addAction(QStringLiteral("&New Window"));
  newWindow->setShortcut(QKeySequence::New);
  // A second, independent process of the program.
  connect(newWindow, &QAction::triggered, this,
          [] { QProcess::startDetached(QCoreApplication::applicationFilePath(), {}); });
  QAction* settings = file->addAction(QStringLiteral("&Settings…"));
  settings->setObjectName(QStringLiteral("settingsAction"));
  connect(settings, &QAction::triggered, this, &MainWindow::onSettings);
  QAction* reload = file->addAction(QStringLiteral("&Reload"));
  reload->setObjectName(QStringLiteral("reloadAction"));
  reload->setShortcuts(QKeySequence::Refresh);
  connect(reload, &QAction::triggered, this, &MainWindow::onReload);
  connect(file->addAction(QStringLiteral("&Open Data Folder")), &QAction::triggered, this,
          &MainWindow::onOpenDataFolder);
  file->addSeparator();
  QAction* exit = file->addAction(QStringLiteral("E&xit"));
  exit->setObjectName(QStringLiteral("exitAction"));
  exit->setShortcuts(QKeySequence::Quit);
  connect(exit, &QAction::triggered, qApp, &QCoreApplication::quit);

  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  connect(help->addAction(QStringLiteral("Marvek Shelvix &Help")), &QAction::triggered, this, &MainWindow::onHelp);
  connect(help->addAction(QStringLiteral("View &Changelog")), &QAction::triggered, this, &MainWindow::onChangelog);
  help->addSeparator();
  connect(help->addAction(QStringLiteral("&About Marvek Shelvix")), &QAction::triggered, this, &MainWindow::onAbout);
}

void MainWindow::buildToolbar() {
  QToolBar* bar = addToolBar(QStringLiteral("Main"));
  bar->setObjectName(QStringLiteral("mainToolbar"));
  bar->setMovable(false);

  QAction* back = bar->addAction(QStringLiteral("←"));
  back->setObjectName(QStringLiteral("backAction"));
  back->setToolTip(QStringLiteral("Back to Library"));
  back->setShortcuts(QKeySequence::Back);
  connect(back, &QAction::triggered, this, &MainWindow::onLibraryBack);
  bar->addWidget(fixedSpacer(bar));

  browsePicker = new QComboBox(this);
  browsePicker->setObjectName(QStringLiteral("browsePicker"));
  // The mode travels as item data, so the handlers do not depend on the position of an entry.
  for (const BrowseItem& item : browseItems()) browsePicker->addItem(item.label, QVariant::fromValue(item.mode));
  browsePicker->setToolTip(QStringLiteral("Browse: Books, Author, Series, or Tags"));
  bar->addWidget(browsePicker);
  bar->addWidget(fixedSpacer(bar));

  // Left empty here: rebuildSortPicker() fills it with the orders that fit the listing.
  sortPicker = new QComboBox(this);
  sortPicker->setObjectName(QStringLiteral("sortPicker"));
  sortPicker->setToolTip(QStringLiteral("Sort order"));
  bar->addWidget(sortPicker);
  bar->addSeparator();

  // Takes up the free width and so pushes the search and view buttons to the right edge.
  auto* stretch = new QWidget(bar);
  stretch->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  bar->addWidget(stretch);

  QAction* search = bar->addAction(QStringLiteral("🔍"));
  search->setObjectName(QStringLiteral("searchAction"));
  search->setToolTip(QStringLiteral("Search Books"));
  search->setShortcuts(QKeySequence::Find);
  connect(search, &QAction::triggered, this, &MainWindow::onSearch);

  gridAction = bar->addAction(QStringLiteral("⊞"));
  gridAction->setObjectName(QStringLiteral("gridAction"));
  gridAction->setToolTip(QStringLiteral("Grid view"));
  gridAction->setCheckable(true);
  gridAction->setChecked(true);
  // A click toggles a checkable action by itself, so clicking the active view would uncheck it.
  // onViewMode() sets both actions again, which keeps exactly one checked. Its setChecked() calls
  // do not emit triggered, so it is not entered a second time.
  connect(gridAction, &QAction::triggered, this, [this] { onViewMode(true); });

  listAction = bar->addAction(QStringLiteral("☰"));
  listAction->setObjectName(QStringLiteral("listAction"));
  listAction->setToolTip(QStringLiteral("List view"));
  listAction->setCheckable(true);
  connect(listAction, &QAction::triggered, this, [this] { onViewMode(false); });

  // With a 9 point toolbar font, the back, search and list buttons get 12 points and the grid
  // button gets 24.
  const int p = bar->font().pointSize();
  enlargeButton(bar, back, p + 3);
  enlargeButton(bar, search, p + 3);
  enlargeButton(bar, listAction, p + 3);
  enlargeButton(bar, gridAction, 2 * (p + 3));

  // Connected after the browse picker is filled: its first item moves the index from -1 to 0,
  // which would otherwise run onBrowseChanged() before the pages exist.
  connect(browsePicker, &QComboBox::currentIndexChanged, this, &MainWindow::onBrowseChanged);
  connect(sortPicker, &QComboBox::currentIndexChanged, this, &MainWindow::onSortChanged);
}

void MainWindow::buildPages() {
  pages = new QStackedWidget(this);
  pages->setObjectName(QStringLiteral("pages"));

  gridView = new QListView(pages);
  gridView->setObjectName(QStringLiteral("gridView"));
  gridView->setViewMode(QListView::IconMode);
  gridView->setResizeMode(QListView::Adjust);
  gridView->setMovement(QListView::Static);
  gridView->setSpacing(12);
  gridView->setGridSize(QSize(200, 300));
  // Room for two rows of 300-pixel cells, with 12 pixels over.
  gridView->setMinimumHeight(612);
  gridView->setItemDelegate(new TileDelegate(this));
  gridView->setMouseTracking(true);

  listView = new QListView(pages);
  listView->setObjectName(QStringLiteral("listView"));
  listView->setIconSize(QSize(54, 60));
  listView->setItemDelegate(new ListDelegate(this));

  for (QListView* view : {gridView, listView}) {
    // Both views share the store's model, so switching between grid and list loads nothing. Each
    // view still has its own current item and scroll bar, which is why both are registered with
    // places.
    view->setModel(store.model());
    places.addView(view);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The view may measure one item and use that size for all of them, so the delegates must give
    // every row the same size.
    view->setUniformItemSizes(true);
    view->viewport()->setCursor(Qt::PointingHandCursor);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view, &QListView::clicked, this, &MainWindow::onTileActivated);
    connect(view, &QListView::activated, this, &MainWindow::onTileActivated);
    connect(view, &QListView::customContextMenuRequested, this, &MainWindow::showContextMenu);
  }
  pages->setMinimumHeight(612);
  // The last moment at which the scroll bars and current items still belong to the old rows; the
  // reset itself clears the current item.
  connect(store.model(), &QAbstractItemModel::modelAboutToBeReset, this,
          [this] { places.leave(store.shownListing()); });

  emptyPage = new QWidget(pages);
  emptyPage->setObjectName(QStringLiteral("emptyPage"));
  auto* empty = new QVBoxLayout(emptyPage);
  empty->addStretch();
  empty->addWidget(centredLabel(QStringLiteral("No books"), emptyPage));
  emptyHint = centredLabel(emptyHintText(), emptyPage);
  emptyHint->setObjectName(QStringLiteral("emptyHint"));
  empty->addWidget(emptyHint);
  auto* openSettings = new QPushButton(QStringLiteral("Open Settings"), emptyPage);
  openSettings->setObjectName(QStringLiteral("openSettings"));
  connect(openSettings, &QPushButton::clicked, this, &MainWindow::onSettings);
  empty->addWidget(openSettings, 0, Qt::AlignCenter);
  empty->addStretch();

  loadingPage = new QWidget(pages);
  loadingPage->setObjectName(QStringLiteral("loadingPage"));
  auto* loading = new QVBoxLayout(loadingPage);
  loading->addStretch();
  auto* busy = new QProgressBar(loadingPage);
  // An empty range makes the bar show activity without a percentage.
  busy->setRange(0, 0);
  busy->setFixedWidth(200);
  loading->addWidget(busy, 0, Qt::AlignCenter);
  loading->addWidget(centredLabel(QStringLiteral("Loading…"), loadingPage));
  loading->addStretch();

  pages->addWidget(gridView);
  pages->addWidget(listView);
  pages->addWidget(emptyPage);
  pages->addWidget(loadingPage);
  setCentralWidget(pages);
}

// Why there is nothing to show, for what is shown: a search, a drill, a library that is not set
// or could not be read, or a library with nothing of the kind listed.
QString MainWindow::emptyHintText() const {
  // The order of the checks matters: an active search decides the text even when a drill or an
  // unset library would also apply.
  if (store.searchActive()) return QStringLiteral("No books match the search");
  if (const std::optional<DrillKind> drill = store.drillKind()) {
    switch (*drill) {
      case DrillKind::Author:
        return QStringLiteral("No books by this author");
      case DrillKind::Series:
        return QStringLiteral("No books in this series");
      case DrillKind::Tag:
        return QStringLiteral("No books with this tag");
    }
  }
  if (!store.settings().isLibraryConfigured() || store.listingFailed()) {
    if (store.settings().LibrarySource == QLatin1String("local"))
      return QStringLiteral("Choose the Calibre library folder in Settings → Library Source");
    return QStringLiteral("Set the SMB server and Calibre path in Settings → SMB");
  }
  return QStringLiteral("No %1 in this library").arg(listedKind(store.mode()));
}

QString MainWindow::viewText() const { return gridAction->isChecked() ? QStringLiteral("grid") : QStringLiteral("list"); }

void MainWindow::rebuildSortPicker() {
  // Clearing and refilling would emit index changes, and onSortChanged() would then set and save
  // an order the user never chose.
  const QSignalBlocker blocker(sortPicker);
  sortPicker->clear();
  // What will be loaded, though the rows of another listing may still be on screen.
  const Listing& wanted = store.wantedListing();
  for (const SortItem& item : sortItemsFor(wanted)) sortPicker->addItem(item.label, QVariant::fromValue(item.sort));
  // An order the listing does not offer (the natural order of the authors) shows as its first.
  sortPicker->setCurrentIndex(std::max(0, sortPicker->findData(QVariant::fromValue(wanted.sort))));
}

void MainWindow::restoreViewState() {
  const AppSettings s = store.settings();
  const ShelvixStore::Mode mode = ShelvixStore::savedMode(s.BrowseMode);
  store.setInitialView(mode, ShelvixStore::savedSort(s.SortOrder));
  {
    // Without the blocker, selecting the saved mode would run onBrowseChanged() as if the user had
    // picked it.
    const QSignalBlocker blocker(browsePicker);
    browsePicker->setCurrentIndex(browsePicker->findData(QVariant::fromValue(mode)));
  }
  rebuildSortPicker();
  // Any value other than "list", an empty one included, opens the grid. The call also saves the
  // view state, so it comes last, when the store and the pickers already hold the restored
  // choices.
  onViewMode(s.ViewMode != QLatin1String("list"));
}

void MainWindow::restoreGeometrySetting() {
  const QByteArray saved = store.settings().WindowGeometry;
  // With nothing saved, the size set in the constructor stays.
  if (saved.isEmpty()) return;
  restoreGeometry(saved);
  // A saved place on a monitor that is gone: centre on the primary screen instead.
  if (!QGuiApplication::screenAt(frameGeometry().center())) {
    if (const QScreen* primary = QGuiApplication::primaryScreen()) {
      const QPoint c = primary->availableGeometry().center();
      // On a 1920 by 1040 area the centre is (959, 519), so a window of 860 by 818 moves to (529,
      // 110).
      move(c.x() - width() / 2, c.y() - height() / 2);
    }
  }
}

void MainWindow::saveGeometrySetting() { store.saveWindowGeometry(saveGeometry()); }

void MainWindow::moveEvent(QMoveEvent* event) {
  geometryTimer.start();
  QMainWindow::moveEvent(event);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  geometryTimer.start();
  QMainWindow::resizeEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Saved at once, because a countdown still running may not get to fire if the program ends now.
  saveGeometrySetting();
  QMainWindow::closeEvent(event);
}

// ---- browsing ----

void MainWindow::onBrowseChanged(int i) {
  // A new navigation releases the status line, so the counts of the next listing can replace an
  // old Kobo text.
  koboStatusShown = false;
  store.setMode(browsePicker->itemData(i).value<ShelvixStore::Mode>());
  // Follows setMode(), because the picker is filled from the listing the store now wants.
  rebuildSortPicker();
  store.saveViewState(viewText());
}

void MainWindow::onSortChanged(int i) {
  store.setSort(sortPicker->itemData(i).value<ShelvixStore::Sort>());
  store.saveViewState(viewText());
}

void MainWindow::onViewMode(bool grid) {
  gridAction->setChecked(grid);
  listAction->setChecked(!grid);
  // The empty page, with its hint, stays until a load brings rows.
  if (pages->currentWidget() != emptyPage) pages->setCurrentWidget(grid ? static_cast<QWidget*>(gridView) : listView);
  store.saveViewState(viewText());
}

void MainWindow::onLibraryBack() {
  koboStatusShown = false;
  // Noted before the reload, so the request is already standing when the root list lands, however
  // soon that is.
  places.returnToRoot();
  store.reload(false);
  rebuildSortPicker();
}

void MainWindow::onReload() {
  koboStatusShown = false;
  store.reload(true);
  rebuildSortPicker();
}

void MainWindow::onSearch() {
  SearchDialog dialog(store.settings(), this);
  if (dialog.exec() == QDialog::Accepted) store.runSearch(dialog.params());
}

void MainWindow::onTileActivated(const QModelIndex& idx) {
  if (idx.row() < 0 || idx.column() < 0 || !idx.model()) return;
  const qint64 id = store.model()->idAt(idx.row());
  const QString title = idx.data(BookModel::TitleRole).toString();
  if (store.isBookList()) {
    showDetails(idx.row());
    return;
  }
  // A search can list series while the browse mode is something else, so its rows are drilled as
  // series before the mode is looked at.
  if (store.searchActive() && store.seriesResults()) {
    store.drillSeries(id, title);
  } else {
    switch (store.mode()) {
      case ShelvixStore::ModeAuthor:
        store.drillAuthor(id, title);
        break;
      case ShelvixStore::ModeSeries:
        store.drillSeries(id, title);
        break;
      case ShelvixStore::ModeTags:
        store.drillTag(title);
        break;
      case ShelvixStore::ModeBooks:  // a book list, whose rows open their details above
        break;
    }
  }
  // A drill can change the orders on offer: going from the series list into one series replaces
  // "Author" with "Index" as the first entry.
  rebuildSortPicker();
}

void MainWindow::showDetails(int row) {
  // The answer is shown with the book and row kept here, so a second click while one request is
  // open is ignored instead of replacing them.
  if (detailPending) return;
  currentBook = store.model()->bookAt(row);
  currentRow = row;
  // A request the store drops (a listing is loading) never answers: do not wait for it.
  detailPending = store.requestDetail(currentBook.id);
}

void MainWindow::onDetailReady(const DetailItem& detail) {
  // An answer that comes after a timeout or a database error, both of which clear the flag, opens
  // no dialog.
  if (!detailPending) return;
  detailPending = false;
  BookInfoDialog dialog(currentBook, detail, &store, this);
  const QPixmap cover = store.model()->index(currentRow).data(BookModel::CoverRole).value<QPixmap>();
  if (!cover.isNull()) dialog.setCover(cover);
  dialog.exec();
}

void MainWindow::showContextMenu(const QPoint& pos) {
  // The two views share this slot and the sender tells them apart, so it works only when called
  // through their signal. The position is relative to the sender's viewport, which is why the
  // viewport maps it to the screen.
  auto* view = qobject_cast<QListView*>(sender());
  if (view != gridView && view != listView) return;
  const QModelIndex idx = view->indexAt(pos);
  if (!idx.isValid() || !store.isBookList()) return;
  // Copied before the menu runs its own event loop, in which the rows may be replaced; "Open on
  // Kobo" then still means the book that was clicked.
  const BookItem book = store.model()->bookAt(idx.row());
  QMenu menu(this);
  QAction* details = menu.addAction(QStringLiteral("Show Details"));
  QAction* kobo = menu.addAction(QStringLiteral("Open on Kobo"));
  const QAction* chosen = menu.exec(view->viewport()->mapToGlobal(pos));
  if (chosen == details) {
    showDetails(idx.row());
  } else if (chosen == kobo) {
    currentBook = book;
    store.openOnKobo(book.id, book.title, book.author);
  }
}

// ---- the store's reports ----

void MainWindow::setStatusText(const QString& text, const char* color) {
  statusLabel->setText(text);
  statusLabel->setStyleSheet(QStringLiteral("color: %1").arg(QLatin1String(color)));
}

void MainWindow::onCounts(const QString& text) {
  // Counts that arrive while a Kobo text is showing are dropped, not kept for later.
  if (!koboStatusShown) setStatusText(text, "gray");
}

void MainWindow::onStatus(const QString& text, bool kobo, bool ok) {
  QString line = text;
  line.replace(QLatin1Char('\n'), QLatin1Char(' '));
  if (kobo) {
    // A Kobo text holds the line until another replaces it or the user navigates; an empty one
    // gives the line back to the counts.
    koboStatusShown = !line.isEmpty();
    setStatusText(line, ok ? "green" : "orange");
    return;
  }
  // The store's one status that is not about the Kobo: the details request timed out.
  detailPending = false;
  if (!koboStatusShown) setStatusText(line, "gray");
}

void MainWindow::onLoading(bool loading) {
  if (loading) {
    pages->setCurrentWidget(loadingPage);
  } else if (store.model()->rowCount() == 0) {
    // The hint is worked out anew after every empty load, since the reason may differ from the
    // last one.
    emptyHint->setText(emptyHintText());
    pages->setCurrentWidget(emptyPage);
  } else {
    pages->setCurrentWidget(gridAction->isChecked() ? static_cast<QWidget*>(gridView) : listView);
  }
  // The shown and the wanted listing differ when the user has moved on while this load was under
  // way, and a pending Back must then survive it.
  if (!loading) places.arrive(store.shownListing(), store.wantedListing());
}

void MainWindow::onDbError(const QString& message) {
  detailPending = false;
  // With no library configured, the empty page's hint already says what to do. The flag is set
  // when the box is queued, not when it opens, so several errors in a row lead to one box.
  if (!store.settings().isLibraryConfigured() || errorBoxOpen) return;
  errorBoxOpen = true;
  // Shown from the event loop, after the store's signal has returned.
  QTimer::singleShot(0, this, [this, message] { showDbError(message); });
}

void MainWindow::showDbError(const QString& message) {
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Calibre Database"),
                  message + QStringLiteral("\nDetails saved to errors.log in the data folder.\n\nOpen Settings?"),
                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this);
  box.setObjectName(QStringLiteral("dbErrorBox"));
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::NoButton);
  const int answer = box.exec();
  // Cleared before the answer is acted on, so that a retry that fails again can bring up a new
  // box.
  errorBoxOpen = false;
  if (answer == QMessageBox::Yes) {
    onSettings();
  } else if (answer == QMessageBox::No) {
    // No means try again without changing the settings; Cancel leaves everything as it is.
    store.reload(false);
  }
}

void MainWindow::onKoboOutcome(qlonglong id, const QString& title, const QString&, const KoboReply& outcome) {
  switch (outcome.status) {
    case KoboStatus::Opened:
      return;
    case KoboStatus::Missing:
      // The book the outcome is about, not whichever book was shown since.
      if (askToSyncMissingBook(this, outcome.message, outcome.sizeBytes) && !title.isEmpty()) {
        store.syncOnKobo(id, title);
      }
      return;
    case KoboStatus::Ambiguous:
    case KoboStatus::Failed:
    case KoboStatus::Installed:
    case KoboStatus::Already:
    case KoboStatus::None:
      showKoboFailure(this, outcome.message);
      return;
  }
}

// The store is given the answer either way, a refusal as well as a consent.
void MainWindow::onHandoffOffer(const QString&) { store.answerHandoff(askToInstallStackingFix(this)); }

// ---- settings and the other dialogs ----

void MainWindow::onSettings() {
  SettingsDialog dialog(store.settings(), this);
  // Has to be in place before exec(). The store receives the edited settings with the keys that
  // changed, and its result goes back to the dialog.
  dialog.setSaver([this](const AppSettings& edited, const SettingsKeys& changed) {
    return store.updateSettings(edited, changed);
  });
  if (dialog.exec() != QDialog::Accepted) return;
  // Read from the store again, since the dialog was given the settings from before the edit.
  applyTheme(store.settings().ThemePreference);
  store.reload(true);
}

void MainWindow::onHelp() {
  HelpDialog dialog(this);
  dialog.exec();
}

void MainWindow::onAbout() {
  AboutDialog dialog(this);
  dialog.exec();
}

void MainWindow::onChangelog() { QDesktopServices::openUrl(updateSiteUrl(kChangelogUrl)); }

void MainWindow::onOpenDataFolder() {
  const QString folder = QFileInfo(settingsFilePath()).absolutePath();
  // Creates the folder if it is not there yet and does nothing if it is, so there is something to
  // open.
  QDir().mkpath(folder);
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
    showPlainMessage(this, QMessageBox::Warning, QStringLiteral("Data Folder"), QStringLiteral("Could not open:\n") + folder);
  }
}
