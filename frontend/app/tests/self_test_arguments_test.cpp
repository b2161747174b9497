// Which command lines start the self-test: the whole argument, exactly, anywhere after the
// program name.
#include <QTest>

#include "self_test.h"

class SelfTestArgumentsTest : public QObject {
  Q_OBJECT

 private slots:
  void decides_by_the_whole_argument_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("selfTest");
    QTest::newRow("alone") << QStringList{"--selftest"} << true;
    QTest::newRow("among others") << QStringList{"-v", "--selftest", "x"} << true;
    QTest::newRow("none") << QStringList{} << false;
    QTest::newRow("letter case") << QStringList{"--SelfTest"} << false;
    QTest::newRow("with a value") << QStringList{"--selftest=1"} << false;
    QTest::newRow("one dash") << QStringList{"-selftest"} << false;
    QTest::newRow("inside another") << QStringList{"x--selftest"} << false;
    QTest::newRow("trailing space") << QStringList{"--selftest "} << false;
  }
  void decides_by_the_whole_argument() {
    QFETCH(QStringList, args);
    QFETCH(bool, selfTest);
    // The program's own name never counts, even when it reads "--selftest".
    QList<QByteArray> bytes{"--selftest"};
    for (const QString& a : args) bytes.append(a.toUtf8());
    QList<char*> argv;
    for (QByteArray& b : bytes) argv.append(b.data());
    QCOMPARE(wantsSelfTest(int(argv.size()), argv.data()), selfTest);
  }
};

QTEST_APPLESS_MAIN(SelfTestArgumentsTest)
#include "self_test_arguments_test.moc"
