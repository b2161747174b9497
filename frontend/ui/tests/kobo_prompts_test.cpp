// What the Kobo prompts write: a book's size, and the copy offer's question by the book's size.
#include <QTest>

#include "kobo_prompts.h"

class KoboPromptsTest : public QObject {
  Q_OBJECT

 private slots:
  void sizeTexts_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << qint64(0) << "1 KB";
    QTest::newRow("1000") << qint64(1000) << "1 KB";
    QTest::newRow("1023") << qint64(1023) << "1 KB";
    QTest::newRow("5000") << qint64(5000) << "4 KB";
    QTest::newRow("1 MiB") << qint64(1048576) << "1024 KB";
    QTest::newRow("1 MiB + 1") << qint64(1048577) << "1.0 MB";
    QTest::newRow("5,000,000 rounded") << qint64(5000000) << "4.8 MB";
    QTest::newRow("10 MiB") << qint64(10485760) << "10.0 MB";
  }
  void sizeTexts() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(sizeText(bytes), text);
  }

  // The question names the size as sizeText writes it, in KB or in MB, or says it is unknown.
  void the_sync_question_by_size_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("question");
    QTest::newRow("unknown") << qint64(-1) << "Sync this book to Kobo via WiFi? (size unknown)";
    QTest::newRow("zero") << qint64(0) << "Sync this 1 KB book to Kobo via WiFi?";
    QTest::newRow("1 MiB and a byte") << qint64(1048577) << "Sync this 1.0 MB book to Kobo via WiFi?";
  }
  void the_sync_question_by_size() {
    QFETCH(qint64, size);
    QFETCH(QString, question);
    QCOMPARE(syncQuestion(size), question);
  }
};

QTEST_MAIN(KoboPromptsTest)
#include "kobo_prompts_test.moc"
