// The worker half of a library load: one core call chosen by what the load lists, the core's
// diagnostics when asked, and the reply read into rows, straight from its text where the stream
// reader takes it, else from its document. Runs on a pool thread on copies only.
#include <mutex>

#include "json_number.h"
#include "library_bridge.h"
#include "library_loads.h"

namespace {

std::mutex hookMutex;
std::function<void(LoadKind)> loadHook;

// Cut toward zero; 0 when not a number or out of range.
qint64 statistic(const QJsonObject& o, const char* key) {
  return wholeNumber<qint64>(o, key, Fraction::Truncated).value_or(0);
}

// A whole number within int's range, else 0.
int smallCount(const QJsonObject& o, const char* key) { return wholeNumber<int>(o, key).value_or(0); }

// One core call for what the load asked for (a root list by the mode it was asked with), its
// reply read by `stream` into rows of `kind`.
CoreReply callFor(const Listing& listing, const QString& library, const ReplyStream& stream, RowKind& kind) {
  const Browse::SortFlags f = Browse::sortFlags(listing.sort);
  kind = RowKind::Books;
  if (const Drill* drill = listing.drill()) {
    switch (drill->kind) {
      case DrillKind::Author:
        return coreBrowse(library, QStringLiteral("author_books:%1").arg(drill->id), f.descending, f.natural, stream);
      case DrillKind::Series:
        return coreBrowse(library, QStringLiteral("series_books:%1").arg(drill->id), f.descending, f.natural, stream);
      case DrillKind::Tag:
        // That tag's own books, whatever its name looks like: not those of every tag whose
        // name holds it.
        return coreSearch(library, {{"tag", drill->tag}, {"tag_exact", true}, {"sort_descending", f.descending}},
                          stream);
    }
  }
  if (const Search* search = listing.search()) {
    if (search->listsTagSeries()) {
      kind = RowKind::Groups;
      return coreBrowse(library, QStringLiteral("tag_series:") + search->tag(), f.descending, f.natural, stream);
    }
    QJsonObject params = search->params;
    params.insert(QLatin1String("sort_descending"), f.descending);
    return coreSearch(library, params, stream);
  }
  switch (listing.mode) {
    case Browse::ModeBooks:
      return coreListBooks(library, f.descending, f.natural, f.byDate, stream);
    case Browse::ModeAuthor:
      kind = RowKind::Groups;
      return coreBrowse(library, QStringLiteral("authors"), f.descending, false, stream);
    case Browse::ModeSeries:
      kind = RowKind::Groups;
      return coreBrowse(library, QStringLiteral("series"), f.descending, f.natural, stream);
    case Browse::ModeTags:
      break;
  }
  kind = RowKind::TagGroups;
  return coreBrowse(library, QStringLiteral("tags"), f.descending, false, stream);
}

}  // namespace

LoadDiagnostics LoadDiagnostics::fromJson(const QJsonObject& d) {
  LoadDiagnostics r;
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
  return r;
}

void LibraryLoads::setHook(std::function<void(LoadKind)> hook) {
  std::lock_guard lock(hookMutex);
  loadHook = std::move(hook);
}

LoadResult LibraryLoads::runLoad(const LoadRequest& request) {
  LoadResult r;
  r.target = request.target;
  {
    std::function<void(LoadKind)> hook;
    {
      std::lock_guard lock(hookMutex);
      hook = loadHook;
    }
    if (hook) hook(loadKindOf(request.target));
  }

  // The call sets the kind before the core answers; the stream reads the reply's rows then.
  RowKind kind = RowKind::Details;
  const ReplyStream stream = [&](const char* text) {
    std::optional<ReplyRows> rows = streamReplyRows(text, kind, &r.note);
    if (rows) r.rows = std::move(*rows);
    return rows.has_value();
  };
  const CoreReply reply = std::visit(
      [&](const auto& target) {
        if constexpr (std::is_same_v<std::decay_t<decltype(target)>, DetailsOf>) {
          return coreBookDetails(request.library, target.bookId, stream);
        } else {
          return callFor(target, request.library, stream, kind);
        }
      },
      request.target);
  r.ffiMs = reply.callMs;

  if (request.diag) {
    const CoreReply diag = coreLastDiagnostics();
    if (diag.ok && diag.payload.isObject()) r.diagnostics = LoadDiagnostics::fromJson(diag.payload.toObject());
  }
  if (!reply.ok) {
    r.error = reply.error;
    r.parseMs = reply.decodeMs;
    return r;
  }
  QElapsedTimer parse;
  parse.start();
  if (!reply.streamed) {
    r.rows = replyRows(reply.payload, kind);
    r.note = reply.warning;
  }
  r.parseMs = reply.decodeMs + parse.elapsed();
  return r;
}
