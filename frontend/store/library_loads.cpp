// The load pipeline: start, the worker's result matched to the current generation, the
// time-out. The worker's half is load_worker.cpp.
#include "library_loads.h"

#include <QtConcurrent>

#include "error_log.h"
#include "release_elsewhere.h"

namespace {

int b01(bool b) { return b ? 1 : 0; }

}  // namespace

QString loadKindText(LoadKind kind) {
  switch (kind) {
    case LoadKind::Root:
      return QStringLiteral("root");
    case LoadKind::Drill:
      return QStringLiteral("drill");
    case LoadKind::Search:
      return QStringLiteral("search");
    case LoadKind::SearchSeries:
      return QStringLiteral("search-series");
    case LoadKind::Detail:
      return QStringLiteral("detail");
  }
  return {};
}

// SearchSeries is told apart from Search by the parameters alone, so the same target gives the
// same kind before and after the load.
LoadKind loadKindOf(const LoadTarget& target) {
  const Listing* listing = std::get_if<Listing>(&target);
  if (!listing) return LoadKind::Detail;
  if (listing->drill()) return LoadKind::Drill;
  if (const Search* search = listing->search())
    return search->listsTagSeries() ? LoadKind::SearchSeries : LoadKind::Search;
  return LoadKind::Root;
}

QString diagnosticLine(const LoadRequest& request, const LoadResult& r, qint64 applyMs, qint64 totalMs, int rows) {
  // Each arg fills the lowest-numbered placeholder left, so the calls must keep the order of the
  // numbers.
  QString line = QStringLiteral("gen=%1 kind=%2 fresh=%3 queue_ms=%4 ffi_ms=%5 parse_ms=%6 apply_ms=%7 total_ms=%8 rows=%9")
                     .arg(r.gen)
                     .arg(loadKindText(loadKindOf(r.target)))
                     .arg(b01(request.fresh))
                     .arg(r.queueMs)
                     .arg(r.ffiMs)
                     .arg(r.parseMs)
                     .arg(applyMs)
                     .arg(totalMs)
                     .arg(rows);
  if (request.diag) {
    const LoadDiagnostics& d = r.diagnostics;
    // A dash keeps an empty text from leaving a key without a value in the space-separated line.
    const auto orDash = [](const QString& s) { return s.isEmpty() ? QStringLiteral("-") : s; };
    // One argument at a time: a statistic never holds a placeholder, but the texts come from outside.
    line += QStringLiteral(
                " fetch1_ms=%1 fetch2_ms=%2 open_ms=%3 query_ms=%4 attempts=%5 pooled=%6 bytes=%7 cached=%8 "
                "evict_n=%9")
                .arg(d.fetch1Ms)
                .arg(d.fetch2Ms)
                .arg(d.openMs)
                .arg(d.queryMs)
                .arg(d.attempts)
                .arg(orDash(d.pooled))
                .arg(d.bytes)
                .arg(b01(d.cached))
                .arg(d.evictN);
    line += QStringLiteral(" fetch1_pooled=%1 fetch1_conn=%2 fetch1_read=%3 fetch1_evict=%4 chunks=%5/%6 fetch1_chunks=%7/%8")
                .arg(orDash(d.fetch1Pooled))
                .arg(d.fetch1ConnectMs)
                .arg(d.fetch1ReadMs)
                .arg(d.fetch1EvictN)
                .arg(d.chunksDone)
                .arg(d.chunksTotal)
                .arg(d.fetch1ChunksDone)
                .arg(d.fetch1ChunksTotal);
    line += QStringLiteral(" copy_hit=%1 copy_stale=%2 copy_ms=%3 copy_age=%4")
                .arg(b01(d.copyHit))
                .arg(b01(d.copyStale))
                .arg(d.copyMs)
                .arg(d.copyAgeSecs);
  }
  // Last on the line because an error may contain spaces; cut to 160 characters to bound its
  // length.
  if (!r.error.isEmpty()) line += QStringLiteral(" error=") + r.error.left(160);
  return line;
}

LibraryLoads::LibraryLoads(QObject* parent) : QObject(parent) {
  timeoutTimer.setSingleShot(true);
  timeoutTimer.setInterval(kTimeoutMs);
  connect(&timeoutTimer, &QTimer::timeout, this, &LibraryLoads::onTimeout);
  connect(&loadWatcher, &QFutureWatcherBase::finished, this, &LibraryLoads::onWatcherFinished);
}

LibraryLoads::~LibraryLoads() = default;

bool LibraryLoads::start(const LoadRequest& request) {
  // A refused request is not queued; the caller has to ask again once the load in flight has
  // landed or timed out.
  if (loading) return false;
  loading = true;
  const int g = ++loadGeneration;
  clock.restart();
  const LoadKind kind = loadKindOf(request.target);
  traceLoad(QStringLiteral("load start gen=%1 kind=%2").arg(g).arg(loadKindText(kind)));
  current = request;

  QElapsedTimer started;
  // Separate from the member clock, which the next start resets; the worker takes its own copy and
  // reads from it how long it waited for a pool thread.
  started.start();
  // Captures values only, not this, so a worker that outlasts its time-out touches no member of
  // this object.
  auto task = [request, g, started] {
    const qint64 queueMs = started.elapsed();
    LoadResult result = runLoad(request);
    result.gen = g;
    result.queueMs = queueMs;
    return result;
  };
  // The watcher follows one future at a time: a timed-out load still running is no longer watched
  // from here on, so its result reaches onWatcherFinished only if it finishes before the next
  // start.
  loadWatcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), std::move(task)));
  armedGen = g;
  // Starting an active timer restarts it, so the new load gets the full 45000 ms even if the
  // previous one landed moments ago.
  timeoutTimer.start();
  return true;
}

void LibraryLoads::onWatcherFinished() {
  // Taken out of the future, so that the lists are not freed here when the next load starts.
  LoadResult result = loadWatcher.future().takeResult();
  const QString kind = loadKindText(loadKindOf(result.target));
  // Say load 5 times out and the generation becomes 6: its late result still carries 5 and is
  // dropped here, with loading left as it is.
  if (result.gen != loadGeneration) {
    traceLoad(QStringLiteral("loaded STALE gen=%1 cur=%2 kind=%3").arg(result.gen).arg(loadGeneration).arg(kind));
    ++stale;
    return;
  }
  // Cleared before the signal, so that a receiver of landed can call start at once; result is a
  // local and survives that.
  loading = false;
  traceLoad(QStringLiteral("loaded gen=%1 kind=%2 ms=%3").arg(result.gen).arg(kind).arg(clock.elapsed()));
  emit landed(result);
  // The rows now live in the model; the lists that carried them are freed off this thread.
  releaseElsewhere(std::move(result));
}

void LibraryLoads::expireTimeout() {
  if (!timeoutTimer.isActive()) return;
  timeoutTimer.stop();
  onTimeout();
}

void LibraryLoads::onTimeout() {
  const int g = armedGen;
  // The timer also fires for a load that has already landed: the generation may still match then,
  // but loading is false and nothing happens.
  if (g != loadGeneration || !loading) return;
  traceLoad(QStringLiteral("load TIMEOUT gen=%1 kind=%2 ms=%3")
                .arg(g)
                .arg(loadKindText(loadKindOf(current.target)))
                .arg(clock.elapsed()));
  // Advancing the generation makes the late result stale; the worker itself is not stopped and
  // keeps its pool thread until the core answers. Both changes come before the signal, or they
  // would undo a load the receiver starts in it.
  ++loadGeneration;
  loading = false;
  const LoadTarget target = current.target;  // the receiver may start the next load, which replaces it
  emit timedOut(target, g);
}
