// The bridge and the rows against the real core's shared library.
#include <QTest>

#include "core_bridge.h"

class RealCoreTest : public QObject {
  Q_OBJECT

 private slots:
  void decodesTheVersionReply() {
    QJsonValue payload;
    QString error;
    QVERIFY(decodeFfiEnvelope(ffi_version(), payload, error));
    QCOMPARE(payload, QJsonValue(QJsonObject{{"version", "0.1.0"}}));
  }
};

QTEST_GUILESS_MAIN(RealCoreTest)
#include "real_core_test.moc"
