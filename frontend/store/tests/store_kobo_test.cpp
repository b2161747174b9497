// The store's Kobo actions against the real core and the lab's fake Kobo addresses, with no
// windows: the missing address, the hand-off check made until the device answers it (one that
// cannot be reached is asked again, and the open still follows), an install that does not reach
// it, the outcome signals, and a copy's progress signals and its "kobo" log line; and the Kobo
// part on its own, over the settings it is given.
#include <memory>

#include <QFile>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include "calibre_fixture.h"
#include "error_log.h"
#include "kobo_actions.h"
#include "kobo_lab.h"
#include "kobo_spare_lab.h"
#include "shelvix_store.h"
#include "store_testing.h"
#include "temp_dir.h"

using namespace shelvix::testing;

namespace {

QStringList texts(const QSignalSpy& status) {
  QStringList out;
  for (const QList<QVariant>& args : status) out << args.at(0).toString();
  return out;
}

// Settings naming the spare device alone, with its password, also in the settings file; its
// launcher without the stacking fix.
AppSettings spareKobo(const KoboSpareLab& spare) {
  spare.reset_launcher();
  AppSettings s;
  s.KoboIps = {QString::fromStdString(spare.ip)};
  s.setKoboPassword(s.KoboIps.first(), QString::fromStdString(spare.password));
  saveSettings(s);
  return s;
}

// Brings the spare device's SSH server back, whatever the test did to it.
struct SpareListening {
  const KoboSpareLab& spare;
  ~SpareListening() { spare.control("start"); }
};

}  // namespace

class StoreKoboTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home;

 private slots:
  void init() {
    home = std::make_unique<TempHome>();
    QFile::remove(settingsFilePath());
  }
  void cleanup() { home.reset(); }

  void activeAddressRules_data() {
    QTest::addColumn<QString>("koboIp");
    QTest::addColumn<QStringList>("koboIps");
    QTest::newRow("blank, none listed") << "  " << QStringList();
    QTest::newRow("blank, two listed") << "" << QStringList({"10.0.0.2", "10.0.0.3"});
  }

  // Without a usable address the open stops before any remote call.
  void activeAddressRules() {
    QFETCH(QString, koboIp);
    QFETCH(QStringList, koboIps);
    ShelvixStore store;
    AppSettings s;
    s.KoboIp = koboIp;
    s.KoboIps = koboIps;
    store.setSettings(s);
    QSignalSpy status(&store, &ShelvixStore::statusChanged);
    QSignalSpy outcome(&store, &ShelvixStore::koboOutcome);
    store.openOnKobo(3, "Dune", "Frank Herbert");
    QCOMPARE(texts(status), QStringList({"Kobo IP not set — enter it in Settings → Kobo"}));
    QCOMPARE(status.first().at(1).toBool(), true);
    QCOMPARE(status.first().at(2).toBool(), false);
    QTest::qWait(50);
    QCOMPARE(outcome.size(), 0);
  }

  // The only listed address, trimmed, is the device. One that refuses the connection gives no
  // answer to the check: the open goes ahead, and the next open, even of a new store, checks
  // again (a sleeping Kobo must not lose the offer for good).
  void anUnreachableDeviceIsCheckedAgainAndTheOpenFollows() {
    LAB_OR_QSKIP(lab, kobo_lab());
    ShelvixStore store;
    AppSettings s;
    s.KoboIps = {QStringLiteral("  %1 ").arg(QString::fromStdString(lab.refused_ip))};
    store.setSettings(s);
    saveSettings(s);
    QSignalSpy status(&store, &ShelvixStore::statusChanged);
    QSignalSpy offer(&store, &ShelvixStore::handoffOffer);
    QSignalSpy outcomeFor(&store, &ShelvixStore::koboOutcomeFor);
    store.openOnKobo(7, "Dune", "Frank Herbert");
    QVERIFY(outcomeFor.wait(30000));
    QCOMPARE(offer.size(), 0);
    const QStringList shown = texts(status);
    QCOMPARE(shown.size(), 3);
    QCOMPARE(shown.at(0), QStringLiteral("Checking Kobo stacking fix…"));
    QCOMPARE(shown.at(1), QStringLiteral("Opening “Dune” on Kobo…"));
    QVERIFY2(shown.at(2).startsWith("Kobo failed: "), qPrintable(shown.at(2)));
    QVERIFY(shown.at(2).size() <= 13 + 160);
    QCOMPARE(outcomeFor.first().at(0).toLongLong(), 7);
    QCOMPARE(outcomeFor.first().at(1).toString(), QStringLiteral("Dune"));
    QCOMPARE(outcomeFor.first().at(3).value<KoboReply>().status, KoboStatus::Failed);
    QVERIFY(!store.settings().KoboHandoffPromptDone);
    QVERIFY(!loadSettings().KoboHandoffPromptDone);

    status.clear();
    store.openOnKobo(7, "Dune", "Frank Herbert");
    QCOMPARE(texts(status).value(0), QStringLiteral("Checking Kobo stacking fix…"));
    QVERIFY(outcomeFor.wait(30000));

    ShelvixStore next;
    next.setSettings(loadSettings());
    QSignalSpy nextStatus(&next, &ShelvixStore::statusChanged);
    QSignalSpy nextOutcome(&next, &ShelvixStore::koboOutcome);
    next.openOnKobo(7, "Dune", "Frank Herbert");
    QCOMPARE(texts(nextStatus).value(0), QStringLiteral("Checking Kobo stacking fix…"));
    QVERIFY(nextOutcome.wait(30000));
  }

  // The device answered the check, then went to sleep before the install the user agreed to:
  // the install does not reach it, the open is tried all the same, and the next open checks
  // and offers again.
  void anInstallThatDidNotReachTheDeviceIsOfferedAgain() {
    LAB_OR_QSKIP(spare, kobo_spare_lab());
    ScopedEnv noAgent("SSH_AUTH_SOCK", std::nullopt);
    SpareListening listening{spare};
    ShelvixStore store;
    store.setSettings(spareKobo(spare));
    QSignalSpy status(&store, &ShelvixStore::statusChanged);
    QSignalSpy offer(&store, &ShelvixStore::handoffOffer);
    QSignalSpy outcomeFor(&store, &ShelvixStore::koboOutcomeFor);
    store.openOnKobo(7, "A Book Nobody Has", "Nobody");
    QVERIFY(offer.wait(30000));
    QVERIFY(spare.control("stop"));
    store.answerHandoff(true);
    QVERIFY(outcomeFor.wait(30000));
    const QStringList shown = texts(status);
    QCOMPARE(shown.size(), 5);
    QCOMPARE(shown.at(1), QStringLiteral("Installing Kobo stacking fix…"));
    QVERIFY2(shown.at(2).startsWith("Stacking fix install failed: "), qPrintable(shown.at(2)));
    QCOMPARE(shown.at(3), QStringLiteral("Opening “A Book Nobody Has” on Kobo…"));
    QVERIFY2(shown.at(4).startsWith("Kobo failed: "), qPrintable(shown.at(4)));
    QVERIFY(!store.settings().KoboHandoffPromptDone);
    QVERIFY(!loadSettings().KoboHandoffPromptDone);

    QVERIFY(spare.control("start"));
    status.clear();
    store.openOnKobo(7, "A Book Nobody Has", "Nobody");
    QCOMPARE(texts(status).value(0), QStringLiteral("Checking Kobo stacking fix…"));
    QVERIFY(offer.wait(30000));
    QCOMPARE(offer.size(), 2);
    QCOMPARE(offer.last().at(0).toString(), QString::fromStdString(spare.ip));
  }

  // The Kobo part on its own, over the settings it is given: Not Now ends the offer in those
  // settings and in the file (where only that changes), and the next open goes to the device
  // without a check.
  void theKoboPartEndsTheOfferInTheSettingsItWasGiven() {
    LAB_OR_QSKIP(spare, kobo_spare_lab());
    ScopedEnv noAgent("SSH_AUTH_SOCK", std::nullopt);
    AppSettings settings = spareKobo(spare);
    ErrorLog log(dataFolderPath(), kErrorLogCapBytes);
    KoboActions kobo(settings, log);
    QSignalSpy status(&kobo, &KoboActions::status);
    QSignalSpy offer(&kobo, &KoboActions::handoffOffer);
    QSignalSpy outcome(&kobo, &KoboActions::koboOutcome);
    kobo.openOnKobo(7, "A Book Nobody Has", "Nobody");
    QVERIFY(offer.wait(30000));
    QCOMPARE(offer.first().at(0).toString(), QString::fromStdString(spare.ip));
    AppSettings otherWindow = loadSettings();  // saves meanwhile, in another process
    otherWindow.ThemePreference = 2;
    QVERIFY(saveSettings(otherWindow));
    kobo.answerHandoff(false);
    QVERIFY(settings.KoboHandoffPromptDone);
    QVERIFY(loadSettings().KoboHandoffPromptDone);
    QCOMPARE(loadSettings().ThemePreference, 2);
    QVERIFY(outcome.wait(30000));

    status.clear();
    kobo.openOnKobo(7, "A Book Nobody Has", "Nobody");
    QCOMPARE(texts(status), QStringList({"Opening “A Book Nobody Has” on Kobo…"}));
    QVERIFY(outcome.wait(30000));
    QCOMPARE(offer.size(), 1);
  }

  // A copy says so at once with (title, 0, 0), polls while it runs, and logs one "kobo" line.
  void aCopyReportsProgressAndLogsItsEnd() {
    LAB_OR_QSKIP(lab, kobo_lab());
    ShelvixStore store;
    AppSettings s;
    s.KoboIp = QString::fromStdString(lab.refused_ip);
    store.setSettings(s);
    QSignalSpy status(&store, &ShelvixStore::statusChanged);
    QSignalSpy progress(&store, &ShelvixStore::koboProgress);
    QSignalSpy outcome(&store, &ShelvixStore::koboOutcome);
    store.syncOnKobo(9, "Emma \"%2\"");
    QCOMPARE(texts(status), QStringList({"Syncing “Emma \"%2\"” to Kobo…"}));
    QCOMPARE(progress.size(), 1);
    QCOMPARE(progress.first().at(0).toString(), QStringLiteral("Emma \"%2\""));
    QCOMPARE(progress.first().at(1).toLongLong(), 0);
    QCOMPARE(progress.first().at(2).toLongLong(), 0);
    QVERIFY(outcome.wait(60000));
    const int ticks = int(progress.size());
    QVERIFY(!store.kobo().polling());  // none after the end: the poll ended with the copy
    QCoreApplication::processEvents();
    QCOMPARE(progress.size(), ticks);
    QVERIFY2(texts(status).last().startsWith("Kobo failed: "), qPrintable(texts(status).last()));
    const QStringList kobo = errorLogLines(store).filter("[kobo]");
    QCOMPARE(kobo.size(), 1);
    QVERIFY2(kobo.first().contains(QRegularExpression(
                 R"(\[kobo\] sync "Emma "%2"" failed at \d+/\d+ bytes phases conn=\d+\.\ds auth=\d+\.\ds xfer=\d+\.\ds: )")),
             qPrintable(kobo.first()));
  }

  // A copy's progress is its own from the first tick. While its worker waits for a thread (the
  // pool busy with covers, or with a load that timed out), the core still holds the end of the
  // previous copy: that full bar is not this copy's, and the copy shows as started instead.
  void aCopyNeverShowsThePreviousCopysEnd() {
    LAB_OR_QSKIP(spare, kobo_spare_lab());
    ScopedEnv noAgent("SSH_AUTH_SOCK", std::nullopt);
    spare.reset_launcher();
    spare.remove_books();
    TempDir folder;
    CalibreFixtureSpec spec;
    spec.books = 3;
    spec.epub = [](const FixtureBook& b) { return std::optional<std::string>(noise_bytes(300000, unsigned(b.id))); };
    const CalibreFixture library = write_calibre_library(folder.path() / "Calibre Library", spec);
    AppSettings s = localLibrary(library.root);
    s.KoboIps = {QString::fromStdString(spare.ip)};
    s.setKoboPassword(s.KoboIps.first(), QString::fromStdString(spare.password));
    ShelvixStore store;
    store.setSettings(s);
    QSignalSpy outcome(&store, &ShelvixStore::koboOutcome);
    QSignalSpy progress(&store, &ShelvixStore::koboProgress);
    store.syncOnKobo(1, "First");
    QVERIFY(outcome.wait(60000));
    QCOMPARE(outcome.first().at(0).value<KoboReply>().status, KoboStatus::Opened);
    QCOMPARE(koboSyncProgress().done, 300000);

    QThreadPool* pool = QThreadPool::globalInstance();
    QSemaphore busy, release;
    for (int i = 0; i < pool->maxThreadCount(); ++i) {
      pool->start([&] {
        busy.release();
        release.acquire();
      });
    }
    busy.acquire(pool->maxThreadCount());
    progress.clear();
    store.syncOnKobo(2, "Second");
    QTRY_VERIFY_WITH_TIMEOUT(progress.size() >= 3, 10000);  // ticks while the worker waits
    release.release(pool->maxThreadCount());
    for (const QList<QVariant>& tick : std::as_const(progress)) {
      QCOMPARE(tick.at(0).toString(), QStringLiteral("Second"));
      QCOMPARE(tick.at(1).toLongLong(), 0);
      QCOMPARE(tick.at(2).toLongLong(), 0);
    }
    QVERIFY(outcome.wait(60000));
    QCOMPARE(outcome.last().at(0).value<KoboReply>().status, KoboStatus::Opened);
  }
};

QTEST_MAIN(StoreKoboTest)
#include "store_kobo_test.moc"
