// The Kobo calls: a separate object, so that a program using only the library calls links
// without the core's Kobo entry points.
#include "kobo_bridge.h"

#include <QHash>
#include <QJsonDocument>

#include "json_number.h"

namespace {

QByteArray compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// The Kobo keys, then every key of the library request (none of them collides).
QByteArray withLibraryKeys(QJsonObject request, const AppSettings& settings) {
  // The settings give the request as text, so it is parsed back to be merged. Text that is not a
  // JSON object yields an empty one, and the Kobo keys then go out alone.
  const QJsonObject library =
      QJsonDocument::fromJson(settings.buildLibraryRequest(false, false).toUtf8()).object();
  // insert replaces a key of the same name, so on a collision the library's value would win; new
  // Kobo keys must stay distinct from the library's.
  for (auto it = library.begin(); it != library.end(); ++it) request.insert(it.key(), *it);
  return compact(request);
}

QJsonObject deviceLogin(const QString& ip, const QString& password) { return {{"ip", ip}, {"password", password}}; }

KoboStatus statusNamed(const QString& text) {
  // Built once, on the first call; the language makes that safe when several workers arrive
  // together, and afterwards the table is only read.
  static const QHash<QString, KoboStatus> names{
      {QStringLiteral("opened"), KoboStatus::Opened},       {QStringLiteral("missing"), KoboStatus::Missing},
      {QStringLiteral("ambiguous"), KoboStatus::Ambiguous}, {QStringLiteral("failed"), KoboStatus::Failed},
      {QStringLiteral("installed"), KoboStatus::Installed}, {QStringLiteral("already"), KoboStatus::Already},
  };
  // The match is exact, case included; an absent or unknown word gives None, not Failed.
  return names.value(text, KoboStatus::None);
}

// Consumes text, which must not be used afterwards. A failed call passes through the same reader,
// so callers get a KoboReply with status Failed and code -1 instead of a separate error.
KoboReply reply(char* text) { return KoboReply::fromJson(decodeKoboReply(text)); }

}  // namespace

KoboReply KoboReply::fromJson(const QJsonObject& o) {
  KoboReply r;
  r.status = statusNamed(o.value(QLatin1String("status")).toString());
  r.message = o.value(QLatin1String("message")).toString();
  r.path = o.value(QLatin1String("path")).toString();
  // Read as a 64-bit integer, since a size can exceed an int; a missing key or a value that is not
  // a number gives -1, unknown.
  r.sizeBytes = o.value(QLatin1String("size_bytes")).toInteger(-1);
  r.code = o.value(QLatin1String("code")).toInt(-1);
  r.installed = o.value(QLatin1String("installed")).toBool(false);
  r.output = o.value(QLatin1String("output")).toString();
  return r;
}

SyncProgress SyncProgress::fromJson(const QJsonObject& p) {
  const auto count = [&](const char* key) { return wholeNumber<qlonglong>(p, key, Fraction::Truncated).value_or(0); };
  const auto ms = [&](const char* key) { return p.value(QLatin1String(key)).toDouble(0); };
  // Positional: the order must match the fields of SyncProgress. The last three are all doubles,
  // so swapping them would still compile.
  return {count("done"), count("total"), ms("t_conn_ms"), ms("t_auth_ms"), ms("t_xfer_ms")};
}

QJsonObject decodeKoboReply(char* reply) {
  QJsonValue payload;
  QString error;
  // A payload that decodes but is not an object, such as a number, also takes the failure form.
  if (decodeFfiEnvelope(reply, payload, error) && payload.isObject()) return payload.toObject();
  return {{"status", "failed"}, {"message", error}, {"code", -1}};
}

KoboReply koboHandoffStatus(const QString& ip, const QString& password) {
  // The temporary byte array lives until the end of the full expression, so the pointer stays
  // valid throughout the blocking call.
  return reply(ffi_handoff_status(compact(deviceLogin(ip, password)).constData()));
}

KoboReply koboHandoffInstall(const QString& ip, const QString& password) {
  return reply(ffi_handoff_install(compact(deviceLogin(ip, password)).constData()));
}

KoboReply koboOpen(const AppSettings& settings, const QString& ip, const QString& title, const QString& author,
                   qint64 bookId) {
  // The settings are read during the call, on the calling thread, so a worker needs its own copy
  // of them.
  QJsonObject request = deviceLogin(ip, settings.koboPasswordFor(ip));
  request.insert(QLatin1String("title"), title);
  request.insert(QLatin1String("author"), author);
  request.insert(QLatin1String("book_id"), bookId);  // a JSON integer: exact above 2^53
  return reply(ffi_kobo_open(withLibraryKeys(request, settings).constData()));
}

KoboReply koboSync(const AppSettings& settings, const QString& ip, qint64 bookId) {
  QJsonObject request = deviceLogin(ip, settings.koboPasswordFor(ip));
  request.insert(QLatin1String("book_id"), bookId);
  return reply(ffi_kobo_sync(withLibraryKeys(request, settings).constData()));
}

// The failure form has none of the counter keys, so an unreadable reply comes out as zeros.
SyncProgress koboSyncProgress() { return SyncProgress::fromJson(decodeKoboReply(ffi_sync_progress())); }

KoboReply koboExec(const QString& ip, const QString& password, const QString& command, int timeoutSecs) {
  QJsonObject request = deviceLogin(ip, password);
  request.insert(QLatin1String("cmd"), command);
  request.insert(QLatin1String("timeout_secs"), timeoutSecs);
  return reply(ffi_kobo_exec(compact(request).constData()));
}
