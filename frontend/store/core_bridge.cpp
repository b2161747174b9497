/*
 * Turns what the core hands out into Qt values and gives the core's memory back through the core's
 * own free functions. A large reply can be offered to streamFfiReply first; when that returns
 * false nothing has been freed, and the same pointer can go on to decodeFfiEnvelope, which frees
 * it. coreVersion takes the plain path, straight to the decoder.
 */
#include "core_bridge.h"

#include <cstring>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

bool decodeFfiEnvelope(char* reply, QJsonValue& payload, QString& error, QString* warning) {
  if (!reply) {
    error = QStringLiteral("ffi returned null");
    return false;
  }
  // Copy, then give the text back before anything can fail.
  const QByteArray text(reply, qsizetype(std::strlen(reply)));
  ffi_free_string(reply);

  QJsonParseError parseError;
  const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    error = QStringLiteral("bad ffi json: ") + parseError.errorString();
    return false;
  }
  if (!doc.isObject()) {
    error = QStringLiteral("bad ffi envelope");
    return false;
  }
  const QJsonObject envelope = doc.object();
  // The key's presence decides, not its value: {"ok":null} succeeds with a null payload.
  if (envelope.contains(QLatin1String("ok"))) {
    payload = envelope.value(QLatin1String("ok"));
    if (warning) *warning = envelope.value(QLatin1String("warning")).toString();
    return true;
  }
  const QJsonValue message = envelope.value(QLatin1String("error"));
  error = message.isString() ? message.toString() : QStringLiteral("unknown ffi error");
  return false;
}

bool streamFfiReply(char* reply, const ReplyStream& stream) {
  if (!reply || !stream || !stream(reply)) return false;
  ffi_free_string(reply);
  return true;
}

QByteArray takeByteBuf(ByteBuf buf) {
  QByteArray bytes;
  // A deep copy, since the next call releases the memory it is read from.
  if (buf.data && buf.len) bytes = QByteArray(reinterpret_cast<const char*>(buf.data), qsizetype(buf.len));
  ffi_free_bytes(buf);
  return bytes;
}

CoreReply coreVersion() {
  char* reply = ffi_version();
  CoreReply r;
  r.ok = decodeFfiEnvelope(reply, r.payload, r.error);
  return r;
}
