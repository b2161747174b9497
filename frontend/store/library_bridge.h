// The library calls of the core. Each blocks its thread until the core answers (within the
// core's own limits), so they run on workers, never on the user-interface thread. request is
// the LibraryConfig text that AppSettings::buildLibraryRequest builds.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include "core_bridge.h"

// A `stream`, when given, is offered the reply's text first (core_bridge.h).

// The whole book list: by date added, by author (byAuthor), else by title.
CoreReply coreListBooks(const QString& request, bool descending, bool byAuthor, bool byDate,
                        const ReplyStream& stream = {});
// A browse list ("authors", "series", "tags", "tag_series:" and a tag) or the books of one author
// or series ("author_books:" or "series_books:" and its id); alternate asks for the list's
// natural order where it has one.
CoreReply coreBrowse(const QString& request, const QString& what, bool descending, bool alternate,
                     const ReplyStream& stream = {});
CoreReply coreSearch(const QString& request, const QJsonObject& params, const ReplyStream& stream = {});
CoreReply coreBookDetails(const QString& request, qint64 bookId, const ReplyStream& stream = {});
CoreReply coreBookCount(const QString& request);
// The diagnostics of the process's last library load.
CoreReply coreLastDiagnostics();
// A book folder's cover, fitted into width x height; empty when it has none. `coverHash` is the
// record's, under which the core keeps the cover.
QByteArray coreCover(const QString& request, const QString& bookPath, const QString& coverHash, int width, int height);
