// The worker half of a library load: one core call chosen by the load's kind, the core's
// diagnostics when asked, and the reply's envelope. Runs on a pool thread on copies only.
#include <mutex>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include "library_bridge.h"
#include "shelvix_store.h"

namespace {

// Guards loadHook, which setLoadHook replaces while pool threads may be reading it in runLoad.
std::mutex hookMutex;
std::function<void(const QString&)> loadHook;

// A missing or non-numeric value counts as 0; a fraction is cut, so 12.7 becomes 12.
qint64 statistic(const QJsonObject& o, const char* key) { return qint64(o.value(QLatin1String(key)).toDouble(0)); }

// A whole number within int's range, else 0.
int smallCount(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isDouble()) return 0;
  const double d = v.toDouble();
  // 2.5 fails the first test, as its whole part is 2; 3e9 is whole but above INT_MAX. Both give 0.
  if (d != double(qint64(d)) || d < double(INT_MIN) || d > double(INT_MAX)) return 0;
  return int(d);
}

// Fills in the timings and counters of the core's latest call, so it must run after the load's own
// call. If the core has none to give, the fields of r keep their defaults.
void readDiagnostics(ShelvixStore::LoadResult& r) {
  const CoreReply reply = coreLastDiagnostics();
  if (!reply.ok || !reply.payload.isObject()) return;
  const QJsonObject d = reply.payload.toObject();
  r.fetch1Ms = statistic(d, "fetch1_ms");
  r.fetch2Ms = statistic(d, "fetch2_ms");
  r.openMs = statistic(d, "open_ms");
  r.queryMs = statistic(d, "query_ms");
  r.bytes = statistic(d, "bytes");
  r.attempts = smallCount(d, "attempts");
  r.pooled = d.value(QLatin1String("pooled")).toString();
  r.fetch1Pooled = d.value(QLatin1String("fetch1_pooled")).toString();
  r.fetch1ConnectMs = statistic(d, "fetch1_connect_ms");
  r.fetch1ReadMs = statistic(d, "fetch1_read_ms");
  r.fetch1EvictN = smallCount(d, "fetch1_evict_n");
  r.evictN = smallCount(d, "evict_n");
  r.cached = d.value(QLatin1String("cached")).toBool(false);
  r.chunksDone = statistic(d, "chunks_done");
  r.chunksTotal = statistic(d, "chunks_total");
  r.fetch1ChunksDone = statistic(d, "fetch1_chunks_done");
  r.fetch1ChunksTotal = statistic(d, "fetch1_chunks_total");
  r.copyHit = d.value(QLatin1String("copy_hit")).toBool(false);
  r.copyStale = d.value(QLatin1String("copy_stale")).toBool(false);
  r.copyMs = statistic(d, "copy_ms");
  r.copyAgeSecs = statistic(d, "copy_age_secs");
}

QString trimmedText(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toString().trimmed(); }

// A search that only names a tag and asks for it to be expanded lists that tag's series.
bool isTagSeriesSearch(const QJsonObject& params) {
  // Only a JSON true counts; a missing key, the number 1 or the text "true" leaves this an
  // ordinary search.
  if (params.value(QLatin1String("expand_tag")) != QJsonValue(true)) return false;
  if (trimmedText(params, "tag").isEmpty()) return false;
  for (const char* key : {"query", "title", "author", "series"})
    if (!trimmedText(params, key).isEmpty()) return false;
  return true;
}

// The rows of a reply, by what the load asked for: a "root" reply by the mode it was asked with.
void readRows(ShelvixStore::LoadResult& r, const QJsonValue& payload) {
  if (r.kind == QLatin1String("detail")) {
    r.detail = DetailItem::fromJson(payload.toObject());
  } else if (r.kind == QLatin1String("search-series")) {
    // This kind is never asked for: runLoad sets it when a tag search was answered with series.
    r.groups = parseGroups(payload);
  } else if (r.kind != QLatin1String("root") || r.mode == ShelvixStore::ModeBooks) {
    // Drills, plain searches and the root in books mode all list books.
    r.books = parseBooks(payload);
  } else if (r.mode == ShelvixStore::ModeAuthor || r.mode == ShelvixStore::ModeSeries) {
    r.groups = parseGroups(payload);
  } else {
    // Every remaining root mode is read as tags, matching the default branch in runLoad's switch.
    r.tags = parseTagGroups(payload);
  }
}

}  // namespace

// Under a date sort the descending flag marks the oldest first: SortNewest gives descending false
// and byDate true, SortOldest gives both true.
ShelvixStore::SortFlags ShelvixStore::sortFlags(int sort) {
  return {sort == SortZtoA || sort == SortOldest, sort == SortNatural, sort == SortNewest || sort == SortOldest};
}

// An empty function removes the hook, as runLoad tests it before calling.
void ShelvixStore::setLoadHook(std::function<void(const QString&)> hook) {
  std::lock_guard lock(hookMutex);
  loadHook = std::move(hook);
}

// Makes the core call for the kind, then reads the reply into the fields that readRows picks.
// Everything arrives by value, so the pool thread shares nothing with the store but the hook.
ShelvixStore::LoadResult ShelvixStore::runLoad(QString request, QString kind, QString key, QString drillKind, int sort,
                                               int mode, QJsonObject params, bool diag) {
  {
    std::function<void(const QString&)> hook;
    {
      std::lock_guard lock(hookMutex);
      // Copied under the lock and called outside it: a hook may block, or call setLoadHook,
      // without holding up other threads or deadlocking on the mutex.
      hook = loadHook;
    }
    if (hook) hook(kind);
  }
  LoadResult r;
  r.kind = kind;
  r.mode = mode;
  const SortFlags f = sortFlags(sort);

  CoreReply reply;
  if (kind == QLatin1String("root")) {
    switch (mode) {
      case ModeBooks:
        reply = coreListBooks(request, f.descending, f.natural, f.byDate);
        break;
      case ModeAuthor:
        // Natural order is passed on for books and series only, and the date order for books only.
        reply = coreBrowse(request, QStringLiteral("authors"), f.descending, false);
        break;
      case ModeSeries:
        reply = coreBrowse(request, QStringLiteral("series"), f.descending, f.natural);
        break;
      default:
        reply = coreBrowse(request, QStringLiteral("tags"), f.descending, false);
        break;
    }
  } else if (kind == QLatin1String("drill")) {
    if (drillKind == QLatin1String("author") || drillKind == QLatin1String("series")) {
      reply = coreBrowse(request, key, f.descending, f.natural);
    } else {
      // A tag, whatever its name looks like.
      reply = coreSearch(request, {{"tag", key}, {"sort_descending", f.descending}});
    }
  } else if (kind == QLatin1String("search")) {
    if (isTagSeriesSearch(params)) {
      // A tag of " SF " is asked for as "tag_series:SF".
      reply = coreBrowse(request, QStringLiteral("tag_series:") + trimmedText(params, "tag"), f.descending, f.natural);
      // The new kind sends the rows through parseGroups. Without an answer the load goes back as
      // the search it was.
      if (reply.answered) r.kind = QStringLiteral("search-series");
    } else {
      // Changes this call's own copy of params and replaces any sort_descending already in it.
      params.insert(QLatin1String("sort_descending"), f.descending);
      reply = coreSearch(request, params);
    }
  } else if (kind == QLatin1String("detail")) {
    bool ok = false;
    const qint64 id = key.toLongLong(&ok);
    // A key that is not a whole number asks for id 0.
    reply = coreBookDetails(request, ok ? id : 0);
  } else {
    // An unknown kind makes no core call and reports the same text as a null reply.
    reply.error = QStringLiteral("ffi returned null");
  }
  r.ffiMs = reply.callMs;

  // Read before the error check, so a failed load brings its timings too.
  if (diag) readDiagnostics(r);
  if (!reply.ok) {
    r.error = reply.error;
    r.parseMs = reply.decodeMs;
    return r;
  }
  QElapsedTimer parse;
  parse.start();
  // An empty array still counts as a payload, which tells an empty list from a reply of null or a
  // bare value.
  r.hasPayload = reply.payload.isArray() || reply.payload.isObject();
  if (r.hasPayload) readRows(r, reply.payload);
  // Decoding the envelope and building the rows are reported as one time; a failed load has only
  // the first part.
  r.parseMs = reply.decodeMs + parse.elapsed();
  return r;
}
