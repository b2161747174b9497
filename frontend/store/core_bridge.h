// The front end's side of the core's C interface. Every call into the core goes through the
// bridge: this header (the reply envelope, cover buffers, the version), library_bridge.h (the
// library calls) and kobo_bridge.h (the Kobo calls). Every reply text and cover buffer of the
// core is copied and given back here, exactly once, on the thread that received it.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include "shelvix_ffi.h"

// Consumes the reply (null included): true with the "ok" payload, else false with the error.
bool decodeFfiEnvelope(char* reply, QJsonValue& payload, QString& error);

// A copy of the cover bytes; the buffer always goes back to ffi_free_bytes.
QByteArray takeByteBuf(ByteBuf buf);

// One reply of the core, decoded: the "ok" payload, or the error text (the core's own, or the
// decoder's when the reply was null or not an envelope).
struct CoreReply {
  bool ok = false;
  QJsonValue payload;
  QString error;
  qint64 callMs = 0;    // the entry point's call
  qint64 decodeMs = 0;  // the envelope's decoding (0 for a null reply)
};

// The core's version reply; safe before the application object exists.
CoreReply coreVersion();
