// The front end's side of the core's C interface: the library request text, the reply
// envelope and cover buffer decoding, and the Kobo calls. Every reply text and cover buffer of
// the core is copied and given back here, exactly once, on the thread that received it.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "app_settings.h"
#include "shelvix_ffi.h"

// Consumes the reply (null included): true with the "ok" payload, else false with the error.
bool decodeFfiEnvelope(char* reply, QJsonValue& payload, QString& error);

// A copy of the cover bytes; the buffer always goes back to ffi_free_bytes.
QByteArray takeByteBuf(ByteBuf buf);

// Consumes the reply: the payload object, or {"status":"failed","message":...,"code":-1}.
QJsonObject decodeKoboReply(char* reply);

// Blocking Kobo calls; never on the user-interface thread except koboSyncProgress.
QJsonObject koboHandoffStatus(const QString& ip, const QString& password);
QJsonObject koboHandoffInstall(const QString& ip, const QString& password);
QJsonObject koboOpen(const AppSettings& settings, const QString& ip, const QString& title, const QString& author,
                     qint64 bookId);
QJsonObject koboSync(const AppSettings& settings, const QString& ip, qint64 bookId);
QJsonObject koboSyncProgress();
