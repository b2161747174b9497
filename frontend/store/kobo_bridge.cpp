// The Kobo calls of the core bridge, in an object of their own: a program that uses only the
// library side of the bridge links without the core's Kobo entry points.
#include <QJsonDocument>

#include "core_bridge.h"

namespace {

QByteArray compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// The Kobo keys, then every key of the library request (none of them collides).
QByteArray withLibraryKeys(QJsonObject request, const AppSettings& settings) {
  const QJsonObject library =
      QJsonDocument::fromJson(settings.buildLibraryRequest(false, false).toUtf8()).object();
  for (auto it = library.begin(); it != library.end(); ++it) request.insert(it.key(), *it);
  return compact(request);
}

QJsonObject deviceLogin(const QString& ip, const QString& password) { return {{"ip", ip}, {"password", password}}; }

}  // namespace

QJsonObject koboHandoffStatus(const QString& ip, const QString& password) {
  return decodeKoboReply(ffi_handoff_status(compact(deviceLogin(ip, password)).constData()));
}

QJsonObject koboHandoffInstall(const QString& ip, const QString& password) {
  return decodeKoboReply(ffi_handoff_install(compact(deviceLogin(ip, password)).constData()));
}

QJsonObject koboOpen(const AppSettings& settings, const QString& ip, const QString& title, const QString& author,
                     qint64 bookId) {
  QJsonObject request = deviceLogin(ip, settings.koboPasswordFor(ip));
  request.insert(QLatin1String("title"), title);
  request.insert(QLatin1String("author"), author);
  request.insert(QLatin1String("book_id"), bookId);  // a JSON integer: exact above 2^53
  return decodeKoboReply(ffi_kobo_open(withLibraryKeys(request, settings).constData()));
}

QJsonObject koboSync(const AppSettings& settings, const QString& ip, qint64 bookId) {
  QJsonObject request = deviceLogin(ip, settings.koboPasswordFor(ip));
  request.insert(QLatin1String("book_id"), bookId);
  return decodeKoboReply(ffi_kobo_sync(withLibraryKeys(request, settings).constData()));
}

QJsonObject koboSyncProgress() { return decodeKoboReply(ffi_sync_progress()); }
