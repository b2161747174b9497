// The library loads: one at a time, each on a worker of the global pool, tagged with a
// generation. A result whose generation is no longer current is dropped; a load with no result
// after the time-out is given up (its late result then arrives stale). The worker gets copies
// only and reads the reply into rows; this part never touches the model or the settings: the
// store applies what it hands back, on the user-interface thread.
#pragma once

#include <functional>
#include <variant>

#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include "library_listing.h"
#include "reply_rows.h"

enum class LoadKind { Root, Drill, Search, SearchSeries, Detail };
// "root", "drill", "search", "search-series", "detail": the traces' and the logs' words.
QString loadKindText(LoadKind kind);

// One book's details.
struct DetailsOf {
  qint64 bookId = -1;
};

// What one load asks the core for: a listing, or one book's details.
using LoadTarget = std::variant<Listing, DetailsOf>;
LoadKind loadKindOf(const LoadTarget& target);

struct LoadRequest {
  LoadTarget target;
  QString library;  // the LibraryConfig text
  bool fresh = false;
  bool diag = false;  // read the core's diagnostics of the load
};

// The core's diagnostics of one load ("fetch1_ms", "attempts", "pooled", ...); all zero, empty
// or false unless the load asked for them.
struct LoadDiagnostics {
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

  static LoadDiagnostics fromJson(const QJsonObject& o);
};

// The reply read into rows on the worker, by what the load asked for (a root list by the mode it
// was asked with). Empty when the "ok" value was neither an array nor an object.
using LoadRows = ReplyRows;

// One load's outcome, carried from the worker back to the user-interface thread.
struct LoadResult {
  LoadTarget target;
  LoadRows rows;
  QString error;  // empty on success
  // The core's warning with the rows: the library kept changing, and they are of an earlier
  // state of it. Empty for every other answer.
  QString note;
  int gen = 0;
  qint64 queueMs = 0;  // from the start of the load to the start of the worker
  qint64 ffiMs = 0;    // the core's call
  qint64 parseMs = 0;  // the reply's reading into rows
  LoadDiagnostics diagnostics;
};

// The "diag" line of errors.log for the request's result, applied in applyMs, totalMs after its
// start, leaving rows rows (for a details load: 1 without an error, else 0).
QString diagnosticLine(const LoadRequest& request, const LoadResult& result, qint64 applyMs, qint64 totalMs, int rows);

class LibraryLoads : public QObject {
  Q_OBJECT

 public:
  static constexpr int kTimeoutMs = 45000;

  explicit LibraryLoads(QObject* parent = nullptr);
  ~LibraryLoads() override;

  // Starts the load, or does nothing and returns false while one is in flight.
  bool start(const LoadRequest& request);
  bool isLoading() const { return loading; }
  // Advanced by every started load and by every time-out.
  int generation() const { return loadGeneration; }
  // Since the start of the last load.
  qint64 elapsedMs() const { return clock.elapsed(); }
  // The load in flight, or the last one.
  const LoadRequest& request() const { return current; }

  // Runs on a worker: exactly one core call for the request, its diagnostics when asked, and
  // the reply read into rows. A drill goes by its kind, never by the text of its key.
  static LoadResult runLoad(const LoadRequest& request);

  // Test seams. The last load's time-out comes now, as if its time had passed (nothing happens
  // once that load has ended); the results that arrived stale; and a hook each load runs on its
  // worker before the core call (to hold a load in flight), given the load's kind.
  void expireTimeout();
  int staleResults() const { return stale; }
  static void setHook(std::function<void(LoadKind kind)> hook);

 signals:
  // The current load's result, after which no load is in flight (until the receiver starts one).
  void landed(const LoadResult& result);
  // The current load of generation gen had no result in time; none is in flight any more.
  void timedOut(const LoadTarget& target, int gen);

 private:
  void onWatcherFinished();
  void onTimeout();

  bool loading = false;
  int loadGeneration = 0;
  LoadRequest current;
  QElapsedTimer clock;
  // Armed for each load and never cancelled: onTimeout decides whether it still matters. Only
  // the newest load's can matter, so one timer serves them all.
  QTimer timeoutTimer;
  int armedGen = 0;
  int stale = 0;
  QFutureWatcher<LoadResult> loadWatcher;
};
