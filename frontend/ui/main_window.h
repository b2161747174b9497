// The program's main window over the store it is given: the store's model in a cover grid or a
// list, the pickers, menus and pages, and the store's signals turned into pages, status texts,
// message boxes and dialogs. It only asks the store and shows: it never calls the core itself
// and never writes the settings file, which is the store's.
#pragma once

#include <QMainWindow>
#include <QModelIndex>
#include <QTimer>

#include "listing_places.h"
#include "reply_rows.h"
#include "shelvix_store.h"
#include "update_checker.h"

class QAction;
class QComboBox;
class QLabel;
class QListView;
class QStackedWidget;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // The store must outlive the window and the dialogs it opens.
  explicit MainWindow(ShelvixStore& store, QWidget* parent = nullptr);

 private slots:
  void onSearch();
  void onReload();
  void onSettings();
  void onBrowseChanged(int i);
  void onSortChanged(int i);
  void onViewMode(bool grid);
  void onLibraryBack();
  void onTileActivated(const QModelIndex& idx);
  void onCounts(const QString& text);
  void onStatus(const QString& text, bool kobo, bool ok);
  void onLoading(bool loading);
  void onDbError(const QString& message);
  void showDbError(const QString& message);
  void onKoboOutcome(qlonglong id, const QString& title, const QString& author, const KoboReply& outcome);
  void onHandoffOffer(const QString& ip);
  void onDetailReady(const DetailItem& detail);
  void onHelp();
  void onAbout();
  void onChangelog();
  void onOpenDataFolder();
  void showContextMenu(const QPoint& pos);
  void saveGeometrySetting();

 protected:
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void showDetails(int row);
  void rebuildSortPicker();
  void restoreViewState();
  void restoreGeometrySetting();
  void buildMenus();
  void buildToolbar();
  void buildPages();
  QString viewText() const;
  QString emptyHintText() const;
  void setStatusText(const QString& text, const char* color);

  ShelvixStore& store;
  UpdateChecker updateChecker;
  QComboBox* browsePicker = nullptr;
  QComboBox* sortPicker = nullptr;
  QListView* gridView = nullptr;
  QListView* listView = nullptr;
  QStackedWidget* pages = nullptr;
  QWidget* emptyPage = nullptr;
  QLabel* emptyHint = nullptr;
  QWidget* loadingPage = nullptr;
  QLabel* statusLabel = nullptr;
  QAction* gridAction = nullptr;
  QAction* listAction = nullptr;
  ListingPlaces places;
  BookItem currentBook;
  int currentRow = -1;
  bool detailPending = false;
  bool koboStatusShown = false;
  bool errorBoxOpen = false;
  QTimer geometryTimer;
};
