// The front end's side of the core's C interface. Every call into the core goes through the
// bridge: this header (the reply envelope, cover buffers, the version), library_bridge.h (the
// library calls) and kobo_bridge.h (the Kobo calls). Every reply text and cover buffer of the
// core is copied and given back here, exactly once, on the thread that received it.
#pragma once

#include <functional>

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include "shelvix_ffi.h"

// Consumes the reply (null included): true with the "ok" payload, else false with the error.
// A reply with a payload may carry a "warning" beside it, a sentence for the user (a library
// answered as it was before Calibre's latest writes): given in `warning` when asked for.
bool decodeFfiEnvelope(char* reply, QJsonValue& payload, QString& error, QString* warning = nullptr);

// Reads a reply's NUL-terminated text in place and says whether it took it: the rows of a large
// reply straight from the text, with no document in between.
using ReplyStream = std::function<bool(const char* text)>;

// Offers the reply's text to `stream`; true when it took it, and the text has been given back.
// A reply it did not take (null, or text it left) stays the caller's, to decode.
bool streamFfiReply(char* reply, const ReplyStream& stream);

// A copy of the cover bytes; the buffer always goes back to ffi_free_bytes.
QByteArray takeByteBuf(ByteBuf buf);

// One reply of the core, decoded: the "ok" payload, or the error text (the core's own, or the
// decoder's when the reply was null or not an envelope).
struct CoreReply {
  bool ok = false;
  bool streamed = false;  // the reply's stream took it: no payload
  QJsonValue payload;
  QString error;
  QString warning;      // said with the payload (decodeFfiEnvelope); a stream that took the reply has it
  qint64 callMs = 0;    // the entry point's call
  qint64 decodeMs = 0;  // the envelope's decoding, or the stream's reading (0 for a null reply)
};

// The core's version reply; safe before the application object exists.
CoreReply coreVersion();
