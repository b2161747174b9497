// The store's construction, its load pipeline and its navigation. The worker half of a load
// is store_load_worker.cpp; covers are store_covers.cpp; the Kobo actions store_kobo.cpp.
#include "shelvix_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtConcurrent>

#include "password_vault.h"
#include "release_elsewhere.h"

namespace {

const QString kDetailTimedOut = QStringLiteral("Book detail timed out — try again");
const QString kLibraryTimedOut =
    QStringLiteral("Could not reach the Calibre library (load timed out - the library may be unreachable).");

int b01(bool b) { return b ? 1 : 0; }

// The group lists that BookModel::setGroups takes, from authors or series.
void setGroupRows(BookModel& model, const QList<GroupItem>& groups) {
  QStringList names, labels, paths;
  QList<qint64> ids;
  for (const GroupItem& g : groups) {
    names << g.name;
    labels << g.countLabel;
    ids << g.id;
    paths << g.firstBookPath;
  }
  model.setGroups(names, labels, ids, paths, false);
}

void setTagRows(BookModel& model, const QList<TagGroupItem>& tags) {
  QStringList names, labels;
  QList<qint64> ids;
  for (const TagGroupItem& t : tags) {
    names << t.name;
    labels << t.countLabel;
    ids << t.id;
  }
  model.setGroups(names, labels, ids, QStringList(names.size(), QString()), true);
}

QString rootCountsText(int mode, int rows) {
  switch (mode) {
    case ShelvixStore::ModeBooks:
      return QStringLiteral("%1 books").arg(rows);
    case ShelvixStore::ModeAuthor:
      return QStringLiteral("%1 authors").arg(rows);
    case ShelvixStore::ModeSeries:
      return QStringLiteral("%1 series").arg(rows);
    case ShelvixStore::ModeTags:
      return QStringLiteral("%1 tags").arg(rows);
  }
  return {};
}

}  // namespace

ShelvixStore::ShelvixStore(QObject* parent)
    : QObject(parent),
      errorLog_(dataFolderPath(), kErrorLogCapBytes),
      coverDisk_(std::make_shared<CoverDiskCache>(coverCacheDir(), kCoverDiskBytes)) {
  qRegisterMetaType<DetailItem>("DetailItem");
  qRegisterMetaType<ShelvixStore::Mode>("ShelvixStore::Mode");
  qRegisterMetaType<ShelvixStore::Sort>("ShelvixStore::Sort");
  coverPool_.setMaxThreadCount(kMaxCoverFetches);

  // The secret store is asked here, once, before anything can save settings: a save made
  // inside the keyring's first wait could otherwise store a second key.
  preparePasswordKeys();
  settings_ = loadSettings();
  logStartupLine(errorLog_, QString::fromLatin1(kAppVersion), settings_);

  connect(&loadWatcher_, &QFutureWatcherBase::finished, this, &ShelvixStore::onLoaded);
  connect(&model_, &BookModel::coverNeeded, this, &ShelvixStore::onCoverNeeded);
  koboPollTimer_.setInterval(kKoboPollMs);
  connect(&koboPollTimer_, &QTimer::timeout, this, &ShelvixStore::onKoboPoll);
}

ShelvixStore::~ShelvixStore() = default;

// ---- load pipeline ----

bool ShelvixStore::startLoad(const QString& kind, const QString& key) {
  if (loading_) return false;
  loading_ = true;
  const int gen = ++loadGeneration_;
  loadTimer_.restart();
  traceLoad(QStringLiteral("load start gen=%1 kind=%2").arg(gen).arg(kind));
  emit loadingChanged(true);

  const bool diag = settings_.DiagLogging;
  const QString request = settings_.buildLibraryRequest(freshPending_, diag);
  const bool fresh = std::exchange(freshPending_, false);
  lastLoadFresh_ = fresh;

  QString loadKey = key;
  if (kind == QLatin1String("drill")) {
    if (drillKind_ == QLatin1String("author")) {
      loadKey = QStringLiteral("author_books:%1").arg(drillId_);
    } else if (drillKind_ == QLatin1String("series")) {
      loadKey = QStringLiteral("series_books:%1").arg(drillId_);
    } else if (drillKind_ == QLatin1String("tag")) {
      loadKey = drillTagName_;
    }
  }
  QElapsedTimer started;
  started.start();
  auto task = [request, kind, loadKey, drillKind = drillKind_, sort = int(sort_), mode = int(mode_),
               params = searchParams_, diag, gen, fresh, started] {
    const qint64 queueMs = started.elapsed();
    LoadResult result = runLoad(request, kind, loadKey, drillKind, sort, mode, params, diag);
    result.gen = gen;
    result.fresh = fresh;
    result.diag = diag;
    result.queueMs = queueMs;
    return result;
  };
  loadWatcher_.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), std::move(task)));
  const QString timedKind = kind;
  QTimer::singleShot(loadTimeoutMs_, this, [this, gen, timedKind] { onLoadTimeout(gen, timedKind); });
  return true;
}

void ShelvixStore::onLoaded() {
  // Taken out of the future, so that the lists are not freed here when the next load starts.
  LoadResult result = loadWatcher_.future().takeResult();
  if (result.gen != loadGeneration_) {
    traceLoad(QStringLiteral("loaded STALE gen=%1 cur=%2 kind=%3").arg(result.gen).arg(loadGeneration_).arg(result.kind));
    return;
  }
  loading_ = false;
  traceLoad(QStringLiteral("loaded gen=%1 kind=%2 ms=%3").arg(result.gen).arg(result.kind).arg(loadTimer_.elapsed()));
  const bool detail = result.kind == QLatin1String("detail");
  if (detail) emit loadingChanged(false);

  QElapsedTimer apply;
  apply.start();
  applyLoad(result);
  const qint64 applyMs = apply.elapsed();
  const qint64 totalMs = loadTimer_.elapsed();
  if (settings_.DiagLogging) errorLog_.append(QStringLiteral("diag"), diagnosticLine(result, applyMs, totalMs));
  if (!detail) emit loadingChanged(false);
  // The rows now live in the model; the lists that carried them are freed off this thread.
  releaseElsewhere(std::move(result));
  runQueuedFreshReload();
}

QString ShelvixStore::diagnosticLine(const LoadResult& r, qint64 applyMs, qint64 totalMs) const {
  const bool detail = r.kind == QLatin1String("detail");
  const int rows = detail ? b01(r.error.isEmpty()) : model_.rowCount();
  QString line = QStringLiteral("gen=%1 kind=%2 fresh=%3 queue_ms=%4 ffi_ms=%5 parse_ms=%6 apply_ms=%7 total_ms=%8 rows=%9")
                     .arg(r.gen)
                     .arg(r.kind)
                     .arg(b01(r.fresh))
                     .arg(r.queueMs)
                     .arg(r.ffiMs)
                     .arg(r.parseMs)
                     .arg(applyMs)
                     .arg(totalMs)
                     .arg(rows);
  if (r.diag) {
    const auto orDash = [](const QString& s) { return s.isEmpty() ? QStringLiteral("-") : s; };
    // One argument at a time: a statistic never holds a placeholder, but the texts come from outside.
    line += QStringLiteral(
                " fetch1_ms=%1 fetch2_ms=%2 open_ms=%3 query_ms=%4 attempts=%5 pooled=%6 bytes=%7 cached=%8 "
                "evict_n=%9")
                .arg(r.fetch1Ms)
                .arg(r.fetch2Ms)
                .arg(r.openMs)
                .arg(r.queryMs)
                .arg(r.attempts)
                .arg(orDash(r.pooled))
                .arg(r.bytes)
                .arg(b01(r.cached))
                .arg(r.evictN);
    line += QStringLiteral(" fetch1_pooled=%1 fetch1_conn=%2 fetch1_read=%3 fetch1_evict=%4 chunks=%5/%6 fetch1_chunks=%7/%8")
                .arg(orDash(r.fetch1Pooled))
                .arg(r.fetch1ConnectMs)
                .arg(r.fetch1ReadMs)
                .arg(r.fetch1EvictN)
                .arg(r.chunksDone)
                .arg(r.chunksTotal)
                .arg(r.fetch1ChunksDone)
                .arg(r.fetch1ChunksTotal);
    line += QStringLiteral(" copy_hit=%1 copy_stale=%2 copy_ms=%3 copy_age=%4")
                .arg(b01(r.copyHit))
                .arg(b01(r.copyStale))
                .arg(r.copyMs)
                .arg(r.copyAgeSecs);
  }
  if (!r.error.isEmpty()) line += QStringLiteral(" error=") + r.error.left(160);
  return line;
}

void ShelvixStore::applyLoad(const LoadResult& r) {
  if (!r.error.isEmpty()) {
    traceLoad(QStringLiteral("applyLoad kind=%1 ERROR %2").arg(r.kind, r.error.left(100)));
    errorLog_.append(QStringLiteral("library"),
                     QStringLiteral("kind=%1 gen=%2 ms=%3 :: ").arg(r.kind).arg(r.gen).arg(loadTimer_.elapsed()) +
                         r.error);
    emit dbError(r.error);
    return;
  }
  if (!r.hasPayload) return;
  if (r.kind == QLatin1String("detail")) {
    emit detailReady(r.detail);
    return;
  }
  if (r.kind == QLatin1String("root")) {
    // Read by the mode the load was asked with: the mode may have changed while it ran.
    if (r.mode == ModeBooks) {
      model_.setBooks(r.books);
    } else if (r.mode == ModeAuthor || r.mode == ModeSeries) {
      setGroupRows(model_, r.groups);
    } else {
      setTagRows(model_, r.tags);
    }
  } else if (r.kind == QLatin1String("search-series")) {
    searchSeriesCount_ = int(r.groups.size());
    seriesResults_ = true;
    setGroupRows(model_, r.groups);
  } else if (r.kind == QLatin1String("drill") || r.kind == QLatin1String("search")) {
    if (r.kind == QLatin1String("search")) {
      searchBookCount_ = int(r.books.size());
      seriesResults_ = false;
    }
    model_.setBooks(r.books);
  }
  emit countsChanged(countsTextFor(r));
  if (r.kind.startsWith(QLatin1String("search"))) emit searchDone(searchBookCount_, searchSeriesCount_);
}

QString ShelvixStore::countsText() const {
  if (searchActive_) {
    return seriesResults_ ? QStringLiteral("%1 series").arg(searchSeriesCount_)
                          : QStringLiteral("%1 results").arg(searchBookCount_);
  }
  if (!drillKind_.isEmpty()) return QStringLiteral("%1 books").arg(model_.rowCount());
  return rootCountsText(mode_, model_.rowCount());
}

// The counts of the rows just applied, by what the load asked for rather than by a state that
// may have moved on while it ran.
QString ShelvixStore::countsTextFor(const LoadResult& r) const {
  const int rows = model_.rowCount();
  if (r.kind == QLatin1String("search-series")) return QStringLiteral("%1 series").arg(searchSeriesCount_);
  if (r.kind == QLatin1String("search")) return QStringLiteral("%1 results").arg(searchBookCount_);
  if (r.kind == QLatin1String("drill")) return QStringLiteral("%1 books").arg(rows);
  return rootCountsText(r.mode, rows);
}

void ShelvixStore::onLoadTimeout(int gen, const QString& kind) {
  if (gen != loadGeneration_ || !loading_) return;
  traceLoad(QStringLiteral("load TIMEOUT gen=%1 kind=%2 ms=%3").arg(gen).arg(kind).arg(loadTimer_.elapsed()));
  ++loadGeneration_;
  loading_ = false;
  emit loadingChanged(false);
  if (kind == QLatin1String("detail")) {
    emit statusChanged(kDetailTimedOut, false, false);
  } else {
    errorLog_.append(QStringLiteral("library"), QStringLiteral("kind=%1 gen=%2 ms=%3 fresh=%4 :: ")
                                                        .arg(kind)
                                                        .arg(gen)
                                                        .arg(loadTimer_.elapsed())
                                                        .arg(b01(lastLoadFresh_)) +
                                                    kLibraryTimedOut);
    emit dbError(kLibraryTimedOut);
  }
  runQueuedFreshReload();
}

// A fresh reload (new settings accepted) that arrived while a load ran is not lost: it runs
// as soon as that load has ended.
void ShelvixStore::runQueuedFreshReload() {
  if (!freshReloadQueued_ || loading_) return;
  freshReloadQueued_ = false;
  reload(true);
}

// ---- navigation ----

void ShelvixStore::leaveListing() {
  searchActive_ = false;
  seriesResults_ = false;
  drillKind_.clear();
}

void ShelvixStore::reload(bool fresh) {
  leaveListing();
  freshPending_ = fresh;
  newCoverGeneration();
  if (!startLoad(QStringLiteral("root"), {}) && fresh) freshReloadQueued_ = true;
}

void ShelvixStore::setMode(Mode m) {
  mode_ = m;
  sort_ = SortNatural;
  leaveListing();
  freshPending_ = false;
  newCoverGeneration();
  startLoad(QStringLiteral("root"), {});
}

void ShelvixStore::setSort(Sort s) {
  sort_ = s;
  newCoverGeneration();
  if (searchActive_) {
    startLoad(QStringLiteral("search"), {});
  } else if (!drillKind_.isEmpty()) {
    startLoad(QStringLiteral("drill"), {});
  } else {
    startLoad(QStringLiteral("root"), {});
  }
}

void ShelvixStore::drillAuthor(qlonglong id, const QString& title) {
  drillKind_ = QStringLiteral("author");
  drillId_ = id;
  drillTitle_ = title;
  searchActive_ = false;
  seriesResults_ = false;
  newCoverGeneration();
  startLoad(QStringLiteral("drill"), {});
}

void ShelvixStore::drillSeries(qlonglong id, const QString& title) {
  drillKind_ = QStringLiteral("series");
  drillId_ = id;
  drillTitle_ = title;
  sort_ = SortNatural;
  searchActive_ = false;
  seriesResults_ = false;
  newCoverGeneration();
  startLoad(QStringLiteral("drill"), {});
}

void ShelvixStore::drillTag(const QString& tag) {
  drillKind_ = QStringLiteral("tag");
  drillTagName_ = tag;
  searchActive_ = false;
  seriesResults_ = false;
  newCoverGeneration();
  startLoad(QStringLiteral("drill"), {});
}

void ShelvixStore::exitDrill() { drillKind_.clear(); }

void ShelvixStore::exitSearch() {
  searchActive_ = false;
  seriesResults_ = false;
}

void ShelvixStore::runSearch(const QJsonObject& params) {
  searchParams_ = params;
  searchActive_ = true;
  seriesResults_ = false;
  drillKind_.clear();
  newCoverGeneration();
  startLoad(QStringLiteral("search"), {});
}

bool ShelvixStore::requestDetail(qlonglong id) { return startLoad(QStringLiteral("detail"), QString::number(id)); }

bool ShelvixStore::isBookList() const {
  if (searchActive_) return !seriesResults_;
  return !drillKind_.isEmpty() || mode_ == ModeBooks;
}

void ShelvixStore::setInitialView(Mode m, Sort s) {
  mode_ = m;
  sort_ = s;
}

void ShelvixStore::saveViewState(const QString& viewMode) {
  settings_.BrowseMode = int(mode_);
  settings_.SortOrder = int(sort_);
  settings_.ViewMode = viewMode;
  saveSettings(settings_);
}

void ShelvixStore::setSettings(const AppSettings& s) { settings_ = s; }
