// The front end's one store over the core, a facade over three parts: the library loads
// (library_loads.h), the cover loader (cover_loader.h) and the Kobo actions (kobo_actions.h).
// It owns the settings copy, the model both views show, the error log and the navigation state,
// applies what the loads bring to the model, and reports through its signals. Windows learn
// about the library only through those signals and change what is shown only through its slots.
// It lives on the user-interface thread; workers get copies and never touch the store or the model.
#pragma once

#include <optional>

#include <QJsonObject>
#include <QObject>
#include <QString>

#include "app_settings.h"
#include "book_model.h"
#include "cover_loader.h"
#include "error_log.h"
#include "kobo_actions.h"
#include "library_listing.h"
#include "library_loads.h"
#include "reply_rows.h"
#include "settings_writer.h"

class ShelvixStore : public QObject, public Browse {
  Q_OBJECT

 public:
  explicit ShelvixStore(QObject* parent = nullptr);
  ~ShelvixStore() override;
  ShelvixStore(const ShelvixStore&) = delete;
  ShelvixStore& operator=(const ShelvixStore&) = delete;

  // What the windows read. The listing accessors describe the rows on screen (what a click on
  // them does), which a navigation changes only when its rows land; wantedListing is the latest
  // navigation asked for, which the pickers show.
  const AppSettings& settings() const { return settings_; }
  // The settings file found at the start that was not settings; the windows say it once.
  const std::optional<SetAsideSettings>& settingsSetAsideAtStart() const { return setAsideAtStart_; }
  BookModel* model() { return &model_; }
  const BookModel* model() const { return &model_; }
  ErrorLog& errorLog() { return errorLog_; }
  Mode mode() const { return shown_.mode; }
  Sort sort() const { return shown_.sort; }
  // The kind of the drill shown; none outside a drill.
  std::optional<DrillKind> drillKind() const { return shown_.drillKind(); }
  bool searchActive() const { return shown_.search() != nullptr; }
  // The shown search results are series (a tag search expanded to its series).
  bool seriesResults() const { return searchActive() && shown_.search()->listsTagSeries(); }
  int searchBookCount() const { return searchBookCount_; }
  int searchSeriesCount() const { return searchSeriesCount_; }
  const Listing& wantedListing() const { return wanted_; }
  // The listing the rows on screen belong to.
  const Listing& shownListing() const { return shown_; }
  // The last listing load failed or timed out: the rows shown, if any, are of an earlier one.
  bool listingFailed() const { return listingFailed_; }
  // A load is in flight: a navigation asked for meanwhile runs when it ends; details are dropped.
  bool isLoading() const { return loads_.isLoading(); }
  bool isBookList() const;
  QString countsText() const;

  // Sets the browse mode and the sort without loading.
  void setInitialView(Mode m, Sort s);
  // Copies the wanted mode and sort into the settings, sets ViewMode and saves those three.
  void saveViewState(const QString& viewMode);
  // Takes effect at the next load; loads and saves nothing (how tests hand in their settings).
  void setSettings(const AppSettings& s);

  // The parts, for their tests.
  LibraryLoads& loads() { return loads_; }
  CoverLoader& covers() { return covers_; }
  const KoboActions& kobo() const { return kobo_; }

 signals:
  void countsChanged(const QString& text);
  void statusChanged(const QString& text, bool kobo, bool ok);
  void loadingChanged(bool loading);
  void dbError(const QString& message);
  void koboOutcome(const KoboReply& outcome);
  void searchDone(int bookCount, int seriesCount);
  void koboProgress(const QString& title, qlonglong done, qlonglong total);
  void handoffOffer(const QString& ip);
  void detailReady(const DetailItem& detail);
  // Right after koboOutcome: the same outcome with the book it is about (an outcome names no
  // book of its own, and several opens may run at once).
  void koboOutcomeFor(qlonglong id, const QString& title, const QString& author, const KoboReply& outcome);

 public slots:
  void reload(bool fresh = false);
  void setMode(ShelvixStore::Mode m);
  void setSort(ShelvixStore::Sort s);
  // An author or a series by its id; the title the window shows is not needed to load it.
  void drillAuthor(qlonglong id, const QString& title);
  void drillSeries(qlonglong id, const QString& title);
  void drillTag(const QString& tag);
  void exitDrill();
  void exitSearch();
  void runSearch(const QJsonObject& params);
  // True when the details load started; false when it was dropped (a load is in flight), in
  // which case no detailReady, dbError or time-out follows for it.
  bool requestDetail(qlonglong id);
  void openOnKobo(qlonglong id, const QString& title, const QString& author);
  void syncOnKobo(qlonglong id, const QString& title);
  void answerHandoff(bool install);
  // settings.json is written here (the settings dialog's changes, the window's geometry and
  // view) and by the store's Kobo actions (the end of the stacking-fix offer), each through a
  // SettingsWriter; each save changes in it only what it is about, so what another process of
  // the program saved meanwhile stays: `changed` of the settings the settings dialog saved, the
  // window's geometry. The dialog's save takes effect only when written; else it says why,
  // with the file named, and nothing changes.
  QString updateSettings(const AppSettings& edited, const SettingsKeys& changed);
  void saveWindowGeometry(const QByteArray& geometry);

 private:
  bool startLoad(const LoadTarget& target);
  void onLoaded(const LoadResult& result);
  void onLoadTimeout(const LoadTarget& target, int gen);
  void applyLoad(const LoadResult& result);
  void showRows(const LoadRows& rows);
  // The status line: the counts, then the note of a load answered with an earlier state of the
  // library. A listing's line stands until the next listing's.
  void sayCounts(const QString& note);
  void afterLoad(const LoadTarget& ended);
  // A navigation to this listing: covers fetched for the one left are not delivered.
  void navigate(Listing listing);

  AppSettings settings_;
  std::optional<SetAsideSettings> setAsideAtStart_;
  BookModel model_;
  ErrorLog errorLog_;
  SettingsWriter settingsWriter_;
  Listing shown_;   // the rows on screen belong to it
  Listing wanted_;  // the latest navigation
  bool navigationPending_ = false;  // asked for while a load ran
  bool freshPending_ = false;       // the next listing load asks the core for a fresh database
  bool listingFailed_ = false;
  int searchBookCount_ = 0;
  int searchSeriesCount_ = 0;
  CoverLoader covers_;
  KoboActions kobo_;
  LibraryLoads loads_;  // last: its watcher goes first, and pending results with it
};

Q_DECLARE_METATYPE(ShelvixStore::Mode)
Q_DECLARE_METATYPE(ShelvixStore::Sort)
