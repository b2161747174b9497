#include "core_bridge.h"

#include <cstring>

#include <QJsonDocument>
#include <QJsonParseError>

bool decodeFfiEnvelope(char* reply, QJsonValue& payload, QString& error) {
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
  if (envelope.contains(QLatin1String("ok"))) {
    payload = envelope.value(QLatin1String("ok"));
    return true;
  }
  const QJsonValue message = envelope.value(QLatin1String("error"));
  error = message.isString() ? message.toString() : QStringLiteral("unknown ffi error");
  return false;
}

QByteArray takeByteBuf(ByteBuf buf) {
  QByteArray bytes;
  if (buf.data && buf.len) bytes = QByteArray(reinterpret_cast<const char*>(buf.data), qsizetype(buf.len));
  ffi_free_bytes(buf);
  return bytes;
}

QJsonObject decodeKoboReply(char* reply) {
  QJsonValue payload;
  QString error;
  if (decodeFfiEnvelope(reply, payload, error) && payload.isObject()) return payload.toObject();
  return {{"status", "failed"}, {"message", error}, {"code", -1}};
}

QString AppSettings::buildLibraryRequest(bool fresh, bool diag) const {
  QJsonObject o;
  if (fresh) o.insert(QLatin1String("fresh"), QStringLiteral("1"));
  if (diag) o.insert(QLatin1String("diag"), QStringLiteral("1"));
  if (LibrarySource == QLatin1String("local")) {
    o.insert(QLatin1String("source"), QStringLiteral("local"));
    o.insert(QLatin1String("local_dir"), LocalLibraryDir);
  } else {
    const SmbServer* server = firstSmbServer();
    const SmbShare* share = server && !server->Shares.isEmpty() ? &server->Shares.first() : nullptr;
    o.insert(QLatin1String("source"), QStringLiteral("smb"));
    o.insert(QLatin1String("local_dir"), QString());
    o.insert(QLatin1String("host"), server ? server->Host : QString());
    o.insert(QLatin1String("share"), share ? share->Name : QString());
    o.insert(QLatin1String("remote_dir"), share ? share->CalibreMetadataPath : QString());
    o.insert(QLatin1String("user"), share ? server->User : QString());
    o.insert(QLatin1String("pass"), share ? smbPasswordFor(server->Host) : QString());
    o.insert(QLatin1String("domain"), share ? server->Domain : QString());
  }
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}
