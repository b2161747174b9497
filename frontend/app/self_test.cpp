/*
 * Recognises the self-test switch on the command line and turns the core's version reply into
 * output and an exit status.
 */
#include "self_test.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include "core_bridge.h"

bool wantsSelfTest(int argc, char** argv) {
  // Counts from 1, so the program's own name is never compared.
  for (int i = 1; i < argc; ++i) {
    if (QString::fromUtf8(argv[i]) == QLatin1String("--selftest")) return true;
  }
  return false;
}

int selfTest() {
  const CoreReply reply = coreVersion();
  if (reply.ok) {
    QTextStream out(stdout);
    out << QJsonDocument(reply.payload.toObject()).toJson(QJsonDocument::Compact);
    out.flush();
    return 0;
  }
  QTextStream err(stderr);
  err << "version failed: " << reply.error << '\n';
  err.flush();
  return 1;
}
