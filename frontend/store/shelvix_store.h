// The front end's one store over the core: the settings copy, the model both views show, the
// error log, the navigation state, the library loads (worker threads, generations, a time-out,
// stale results dropped), the covers (memory and disk caches, at most six fetches) and the Kobo
// actions. Windows learn about the library only through its signals and change what is shown
// only through its slots. It lives on the user-interface thread; workers get copies and never
// touch the store or the model.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QHash>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include "app_settings.h"
#include "book_model.h"
#include "byte_budget_cache.h"
#include "cover_disk_cache.h"
#include "error_log.h"
#include "kobo_bridge.h"
#include "reply_rows.h"
#include "shelvix_version.h"

inline constexpr auto kAppVersion = SHELVIX_APP_VERSION;

class ShelvixStore : public QObject {
  Q_OBJECT

 public:
  enum Mode : int { ModeBooks = 0, ModeAuthor = 1, ModeSeries = 2, ModeTags = 3 };
  enum Sort : int { SortNatural = 0, SortAtoZ = 1, SortZtoA = 2, SortNewest = 3, SortOldest = 4 };

  // One load's outcome, carried from the worker back to the user-interface thread.
  struct LoadResult {
    QString kind;     // "root", "drill", "search", "detail"; "search-series" for a tag's series
    // The reply read into rows on the worker, by the kind and mode the load was asked with,
    // so the user-interface thread only resets the model. False when the "ok" value is
    // neither an array nor an object: nothing is applied.
    bool hasPayload = false;
    QList<BookItem> books;      // "root" of ModeBooks, "drill", "search"
    QList<GroupItem> groups;    // "root" of ModeAuthor and ModeSeries, "search-series"
    QList<TagGroupItem> tags;   // "root" of ModeTags
    DetailItem detail;          // "detail"
    QString error;  // empty on success
    int gen = 0;
    int mode = 0;  // the browse mode the load was asked with: a "root" reply is read by it
    qint64 queueMs = 0;
    qint64 ffiMs = 0;
    qint64 parseMs = 0;
    qint64 fetch1Ms = 0;
    qint64 fetch2Ms = 0;
    qint64 openMs = 0;
    qint64 queryMs = 0;
    qint64 bytes = 0;
    int attempts = 0;
    QString pooled;
    QString fetch1Pooled;
    qint64 fetch1ConnectMs = 0;
    qint64 fetch1ReadMs = 0;
    int fetch1EvictN = 0;
    int evictN = 0;
    bool cached = false;
    qint64 chunksDone = 0;
    qint64 chunksTotal = 0;
    qint64 fetch1ChunksDone = 0;
    qint64 fetch1ChunksTotal = 0;
    bool copyHit = false;
    bool copyStale = false;
    qint64 copyMs = 0;
    qint64 copyAgeSecs = 0;
    bool fresh = false;
    bool diag = false;
  };

  // The sort order as the three flags the core takes.
  struct SortFlags {
    bool descending = false;
    bool natural = false;
    bool byDate = false;
  };
  static SortFlags sortFlags(int sort);

  static constexpr int kLoadTimeoutMs = 45000;
  static constexpr int kMaxCoverFetches = 6;
  static constexpr int kCoverWidth = 187;
  static constexpr int kCoverHeight = 240;
  static constexpr int kCoverBatchMs = 120;
  static constexpr qint64 kCoverMemoryBytes = 268435456;
  static constexpr qint64 kCoverDiskBytes = 268435456;
  static constexpr int kKoboPollMs = 500;

  explicit ShelvixStore(QObject* parent = nullptr);
  ~ShelvixStore() override;
  ShelvixStore(const ShelvixStore&) = delete;
  ShelvixStore& operator=(const ShelvixStore&) = delete;

  // What the windows read.
  const AppSettings& settings() const { return settings_; }
  BookModel* model() { return &model_; }
  const BookModel* model() const { return &model_; }
  ErrorLog& errorLog() { return errorLog_; }
  Mode mode() const { return mode_; }
  Sort sort() const { return sort_; }
  const QString& drillKind() const { return drillKind_; }
  bool searchActive() const { return searchActive_; }
  // The shown search results are series (a tag search expanded to its series).
  bool seriesSearch() const { return seriesResults_; }
  bool seriesResults() const { return seriesResults_; }
  int searchBookCount() const { return searchBookCount_; }
  int searchSeriesCount() const { return searchSeriesCount_; }
  // A load is in flight: every request but a fresh reload is dropped until it ends.
  bool isLoading() const { return loading_; }
  bool isBookList() const;
  QString countsText() const;

  // Sets the browse mode and the sort without loading (values within range).
  void setInitialView(Mode m, Sort s);
  void setInitialView(int m, int s) { setInitialView(Mode(m), Sort(s)); }
  // Copies the mode and the sort into the settings, sets ViewMode and rewrites settings.json.
  void saveViewState(const QString& viewMode);
  // Takes effect at the next load; loads and saves nothing.
  void setSettings(const AppSettings& s);

  // Runs on a worker: exactly one core call for the load, its diagnostics when asked, and the
  // reply's envelope decoded. A drill is routed by its kind ("author", "series", "tag"), never
  // by the text of its key.
  static LoadResult runLoad(QString request, QString kind, QString key, QString drillKind, int sort, int mode,
                            QJsonObject params, bool diag);

  // Test seams: the load time-out (45 s), and a hook each load task runs on its worker before
  // the core call (to hold a load in flight).
  void setLoadTimeoutMs(int ms) { loadTimeoutMs_ = ms; }
  static void setLoadHook(std::function<void(const QString& kind)> hook);
  int coversInFlight() const { return coverInFlightCount_; }
  qint64 coverMemoryBytes() const { return coverMemory_.bytes(); }
  int coverMemoryCount() const { return int(coverMemory_.size()); }
  bool coverInMemory(const QString& path) const { return coverMemory_.contains(path); }
  void setCoverMemoryBudget(qint64 bytes) { coverMemory_.setBudget(bytes); }
  int coverGeneration() const { return coverGeneration_; }
  int loadGeneration() const { return loadGeneration_; }
  CoverDiskCache& coverDiskCache() { return *coverDisk_; }

 signals:
  void countsChanged(const QString& text);
  void statusChanged(const QString& text, bool kobo, bool ok);
  void loadingChanged(bool loading);
  void dbError(const QString& message);
  void koboOutcome(const QJsonObject& outcome);
  void searchDone(int bookCount, int seriesCount);
  void koboProgress(const QString& title, qlonglong done, qlonglong total);
  void handoffOffer(const QString& ip);
  void detailReady(const DetailItem& detail);
  // Right after koboOutcome: the same outcome with the book it is about (an outcome names no
  // book of its own, and several opens may run at once).
  void koboOutcomeFor(qlonglong id, const QString& title, const QString& author, const QJsonObject& outcome);

 public slots:
  void reload(bool fresh = false);
  void setMode(ShelvixStore::Mode m);
  void setSort(ShelvixStore::Sort s);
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

 private slots:
  void onLoaded();
  void onLoadTimeout(int gen, const QString& kind);
  void onHandoffChecked();
  void onHandoffEnsured();
  void onKoboPoll();
  void onCoverNeeded(const QString& path);
  void onCoverBatch(const QString& path, const QImage& img);
  void flushCovers();

 private:
  struct PendingOpen {
    qlonglong id = -1;
    QString title;
    QString author;
    QString ip;
  };

  bool startLoad(const QString& kind, const QString& key);
  void applyLoad(const LoadResult& result);
  QString countsTextFor(const LoadResult& result) const;
  QString diagnosticLine(const LoadResult& result, qint64 applyMs, qint64 totalMs) const;
  void runQueuedFreshReload();
  void leaveListing();
  void newCoverGeneration();  // a navigation: older fetches are not delivered

  void fetchCover(const QString& path, int generation);
  void onCoverFetched(QFutureWatcher<std::pair<QString, QImage>>* watcher, int generation);

  QString activeKoboIp() const;
  void proceedOpenKobo(const PendingOpen& open);
  void finishHandoffFlow();
  void onKoboOpened(QFutureWatcher<KoboReply>* watcher, const PendingOpen& open);
  void onKoboSynced(QFutureWatcher<KoboReply>* watcher, qlonglong id, const QString& title);
  template <class Fn>
  QFutureWatcher<KoboReply>* runKobo(Fn fn);

  AppSettings settings_;
  BookModel model_;
  ErrorLog errorLog_;
  Mode mode_ = ModeBooks;
  Sort sort_ = SortNewest;
  bool loading_ = false;
  bool freshPending_ = false;
  bool freshReloadQueued_ = false;  // a fresh reload asked for while a load ran
  bool searchActive_ = false;
  QString drillKind_;
  qint64 drillId_ = -1;
  QString drillTitle_;
  QString drillTagName_;
  QJsonObject searchParams_;
  int searchBookCount_ = 0;
  bool seriesResults_ = false;
  int searchSeriesCount_ = 0;

  // Covers.
  QSet<QString> coverInFlight_;
  // Decoded covers, least recently delivered first out, within a hard budget.
  ByteBudgetCache<QString, QImage> coverMemory_{kCoverMemoryBytes, NewestEntry::MayBeEvicted};
  std::shared_ptr<CoverDiskCache> coverDisk_;
  int coverInFlightCount_ = 0;
  int coverGeneration_ = 0;
  QList<std::pair<QString, QImage>> coverBatch_;
  QSet<QString> coverBatchPaths_;
  bool coverFlushScheduled_ = false;
  QSet<QString> coverMissing_;  // fetched and found without a cover, until the next navigation
  QThreadPool coverPool_;       // covers never hold the global pool's threads from a load

  // Kobo.
  PendingOpen pendingOpen_;
  bool handoffCheck_ = false;
  QTimer koboPollTimer_;
  bool syncing_ = false;
  QString syncTitle_;

  // Loads.
  QFutureWatcher<LoadResult> loadWatcher_;
  int loadGeneration_ = 0;
  QElapsedTimer loadTimer_;
  bool lastLoadFresh_ = false;
  int loadTimeoutMs_ = kLoadTimeoutMs;
};

Q_DECLARE_METATYPE(ShelvixStore::Mode)
Q_DECLARE_METATYPE(ShelvixStore::Sort)
