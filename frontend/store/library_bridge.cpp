// The library calls: a separate object, so that a program using only the envelope and the Kobo
// calls links without the core's library entry points.
#include "library_bridge.h"

#include <QElapsedTimer>
#include <QJsonDocument>

namespace {

// Times the call and the decoding apart: the load's diagnostic line reports both.
template <class Call>
CoreReply timed(Call call, const ReplyStream& stream = {}) {
  QElapsedTimer clock;
  clock.start();
  char* reply = call();
  CoreReply r;
  r.callMs = clock.elapsed();
  const bool answered = reply != nullptr;  // a null reply has nothing to decode
  clock.restart();
  r.streamed = streamFfiReply(reply, stream);
  r.ok = r.streamed || decodeFfiEnvelope(reply, r.payload, r.error, &r.warning);
  if (answered) r.decodeMs = clock.elapsed();
  return r;
}

uint8_t flag(bool b) { return b ? 1 : 0; }

}  // namespace

CoreReply coreListBooks(const QString& request, bool descending, bool byAuthor, bool byDate, const ReplyStream& stream) {
  return timed(
      [&] { return ffi_list_books(request.toUtf8().constData(), "", flag(descending), flag(byAuthor), flag(byDate)); },
      stream);
}

CoreReply coreBrowse(const QString& request, const QString& what, bool descending, bool alternate,
                     const ReplyStream& stream) {
  return timed(
      [&] {
        return ffi_browse(request.toUtf8().constData(), what.toUtf8().constData(), flag(descending), flag(alternate));
      },
      stream);
}

CoreReply coreSearch(const QString& request, const QJsonObject& params, const ReplyStream& stream) {
  return timed(
      [&] {
        return ffi_search(request.toUtf8().constData(), QJsonDocument(params).toJson(QJsonDocument::Compact).constData());
      },
      stream);
}

CoreReply coreBookDetails(const QString& request, qint64 bookId, const ReplyStream& stream) {
  return timed([&] { return ffi_book_details(request.toUtf8().constData(), bookId); }, stream);
}

CoreReply coreBookCount(const QString& request) {
  return timed([&] { return ffi_book_count(request.toUtf8().constData()); });
}

CoreReply coreLastDiagnostics() {
  return timed([] { return ffi_last_diag(); });
}

QByteArray coreCover(const QString& request, const QString& bookPath, const QString& coverHash, int width, int height) {
  return takeByteBuf(ffi_cover(request.toUtf8().constData(), bookPath.toUtf8().constData(), coverHash.toUtf8().constData(),
                               uint32_t(width), uint32_t(height)));
}
