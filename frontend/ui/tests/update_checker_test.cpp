// The update check against a real HTTPS server on the loopback, whose certificate this process
// trusts: what a manual and a silent check say for each answer of the update site.
#include <QDesktopServices>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include "https_server.h"
#include "modal_catcher.h"
#include "update_checker.h"

// Each test sets the reply on the version route, runs a check and reads the windows that
// ModalCatcher recorded. The route and the update-site origin outlast a single test, so each test
// sets its own reply, and one that changes the origin puts the server's back.
class UpdateCheckerTest : public QObject {
  Q_OBJECT

  TestHttpsServer server;
  // Receives the https addresses passed to QDesktopServices::openUrl, so no real browser starts;
  // init() empties its list before each data row.
  UrlSink browser;

  QString versionUrl() const { return server.origin() + "/shelvix/version.txt"; }

  // Runs one check and returns the modal windows it brought up.
  QList<SeenModal> runCheck(bool silent, std::function<void(QWidget*)> action = {}) {
    QWidget parent;
    ModalCatcher catcher(std::move(action));
    UpdateChecker checker;
    // The count runs on across tests, so only a rise above this value shows that this check's
    // request was served.
    const int before = server.served;
    checker.check(&parent, silent);
    // QVERIFY leaves its function with a bare return, which a function returning a list cannot
    // have; the lambda gives it a void one. A timeout is therefore recorded as a failure while
    // runCheck carries on.
    [&] { QVERIFY(QTest::qWaitFor([&] { return server.served > before; }, 10000)); }();
    // A silent check may rightly show nothing, so there is no window to wait for and it gets a
    // fixed 300 ms instead. After a manual check's first window, 50 ms more lets an unwanted
    // second one appear.
    if (!silent) catcher.waitFor(1);
    QTest::qWait(silent ? 300 : 50);
    return catcher.seen;
  }

 private slots:
  void initTestCase() {
    QVERIFY(server.start());
    server.trustInThisProcess();
    // From here on updateSiteUrl puts this server's origin in place of kUpdateSite, for the
    // version request and the pages opened alike.
    setUpdateSiteForTesting(server.origin());
    QDesktopServices::setUrlHandler("https", &browser, "open");
  }
  // The handler is registered for the whole process and points at a member of this object, so it
  // must go before the object does.
  void cleanupTestCase() { QDesktopServices::unsetUrlHandler("https"); }
  void init() { browser.opened.clear(); }

  // The rows expect kAppVersion to be 1.07; a new program version needs new rows here, in the
  // silent rows and in versionTexts_data.
  void manualCheckAnswersEveryReply_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");  // a leading "^" asks only for that start
    QTest::newRow("same version") << 200 << QByteArray("1.07\n") << "Check for Updates"
                                  << "Marvek Shelvix 1.07 is up to date.";
    QTest::newRow("older version") << 200 << QByteArray("1.06") << "Check for Updates"
                                   << "Marvek Shelvix 1.07 is up to date.";
    // Trims to an empty text, which is not a version but is still answered as up to date, not as a
    // warning.
    QTest::newRow("blank file") << 200 << QByteArray(" \n") << "Check for Updates"
                                << "Marvek Shelvix 1.07 is up to date.";
    QTest::newRow("newer version") << 200 << QByteArray("1.08\r\n") << "Shelvix Update"
                                   << "Marvek Shelvix version 1.08 is ready. Download?";
    QTest::newRow("two-digit minor") << 200 << QByteArray("1.10") << "Shelvix Update"
                                     << "Marvek Shelvix version 1.10 is ready. Download?";
    QTest::newRow("portal page") << 200 << QByteArray("<html><body><b>Sign in</b> to the Wi-Fi</body></html>")
                                 << "Check for Updates" << "^Could not reach %1:\nthe reply is not a version number";
    QTest::newRow("version with words") << 200 << QByteArray("1.08 beta") << "Check for Updates"
                                        << "^Could not reach %1:\nthe reply is not a version number";
    // The body alone would be an offer; the 404 must win before the body is looked at.
    QTest::newRow("not found") << 404 << QByteArray("1.08") << "Check for Updates" << "^Could not reach %1:\n";
  }
  void manualCheckAnswersEveryReply() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, title);
    QFETCH(QString, text);
    server.route("/shelvix/version.txt", {status, body});
    const QList<SeenModal> seen = runCheck(false);
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].title, title);
    if (text.startsWith('^')) {
      const QString start = text.mid(1).arg(versionUrl());
      QVERIFY2(seen[0].text.startsWith(start), qPrintable(seen[0].text));
      // The wording of a network error is Qt's, so only some text after the line break is
      // required. Rows ending in "number" already spell out the whole reason, and nothing need
      // follow.
      QVERIFY(seen[0].text.size() > start.size() || start.endsWith("number"));
    } else {
      QCOMPARE(seen[0].text, text);
    }
    // Showing an offer must not open a page by itself; only its buttons do.
    QVERIFY(browser.opened.isEmpty());
  }

  void silentCheckSpeaksOnlyForANewerVersion_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("offer");
    QTest::newRow("same version") << 200 << QByteArray("1.07\n") << false;
    QTest::newRow("older version") << 200 << QByteArray("1.06") << false;
    QTest::newRow("portal page") << 200 << QByteArray("<html>login</html>") << false;
    QTest::newRow("not found") << 404 << QByteArray() << false;
    QTest::newRow("newer version") << 200 << QByteArray("1.08\n") << true;
  }
  void silentCheckSpeaksOnlyForANewerVersion() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, offer);
    server.route("/shelvix/version.txt", {status, body});
    const QList<SeenModal> seen = runCheck(true);
    QCOMPARE(seen.size(), offer ? 1 : 0);
    if (offer) QCOMPARE(seen[0].text, QStringLiteral("Marvek Shelvix version 1.08 is ready. Download?"));
  }

  void refusedServerIsAWarningForAManualCheckOnly() {
    setUpdateSiteForTesting(refusedOrigin());
    // Built after the origin has changed, so it is the address the warning will name.
    const QString url = updateSiteUrl(kVersionUrl).toString();
    QWidget parent;
    {
      ModalCatcher catcher;
      UpdateChecker checker;
      checker.check(&parent, false);
      QVERIFY(catcher.waitFor(1));
      QVERIFY2(catcher.seen[0].text.startsWith("Could not reach " + url + ":\n"), qPrintable(catcher.seen[0].text));
      // "Could not reach " has 16 characters and the colon with its line break 2, so anything
      // beyond 18 plus the address is the reason.
      QVERIFY(catcher.seen[0].text.size() > url.size() + 18);
    }
    {
      ModalCatcher catcher;
      UpdateChecker checker;
      checker.check(&parent, true);
      // The test server gets no request here, so there is no count to watch; the fixed second
      // gives the refusal time to arrive.
      QTest::qWait(1000);
      QVERIFY(catcher.seen.isEmpty());
    }
    setUpdateSiteForTesting(server.origin());
  }

  void offerButtonsOpenTheirPages_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("opened");  // empty: none
    QTest::newRow("Yes") << "Yes" << "/shelvix/";
    QTest::newRow("Changelog") << "Changelog" << "/shelvix/changelog.txt";
    QTest::newRow("No") << "No" << "";
  }
  void offerButtonsOpenTheirPages() {
    QFETCH(QString, button);
    QFETCH(QString, opened);
    server.route("/shelvix/version.txt", {200, "2.0"});
    bool clicked = false;
    // Without the flag, the "No" row, which expects no page, would also pass if no button had been
    // pressed.
    const QList<SeenModal> seen = runCheck(false, [&](QWidget* w) { clicked = clickButton(w, button); });
    QCOMPARE(seen.size(), 1);
    QVERIFY(clicked);
    // Each of the three buttons must end the dialog, Changelog included.
    QTRY_VERIFY(!QApplication::activeModalWidget());
    if (opened.isEmpty())
      QVERIFY(browser.opened.isEmpty());
    else
      QCOMPARE(browser.opened, QList<QUrl>{QUrl(server.origin() + opened)});
  }

  void twoChecksGiveTwoAnswers() {
    server.route("/shelvix/version.txt", {200, "1.07"});
    QWidget parent;
    ModalCatcher catcher;
    UpdateChecker checker;
    checker.check(&parent, false);
    // Uses the same checker while the first reply is still pending; neither check may cancel or
    // replace the other.
    checker.check(&parent, false);
    QVERIFY(catcher.waitFor(2));
    QCOMPARE(catcher.seen[1].text, QStringLiteral("Marvek Shelvix 1.07 is up to date."));
  }

  void aCheckerDestroyedBeforeTheAnswerSaysNothing() {
    // A newer version would bring up an offer in any kind of check, so silence can only come from
    // the dropped check.
    server.route("/shelvix/version.txt", {200, "9.0"});
    QWidget parent;
    ModalCatcher catcher;
    auto* checker = new UpdateChecker;
    checker->check(&parent, false);
    // No event loop runs between check() and this line, so the reply cannot have been handled yet.
    delete checker;
    QTest::qWait(800);
    QVERIFY(catcher.seen.isEmpty());
  }

  void versionTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("version");
    QTest::addColumn<bool>("newer");
    QTest::newRow("same") << "1.07" << true << false;
    QTest::newRow("older") << "1.06" << true << false;
    QTest::newRow("newer minor") << "1.08" << true << true;
    QTest::newRow("newer major") << "2" << true << true;
    QTest::newRow("three parts") << "1.07.1" << true << true;
    QTest::newRow("republished with a zero part") << "1.07.0" << true << false;
    QTest::newRow("zero parts") << "1.07.00.0" << true << false;
    QTest::newRow("without the padding") << "1.7" << true << false;
    // The second part decides, 6 against 7, before the extra 9 is reached.
    QTest::newRow("older, longer") << "1.6.9" << true << false;
    QTest::newRow("padded major") << "01.08" << true << true;
    QTest::newRow("two-digit minor") << "1.10" << true << true;
    // Compared as digits, ten against one, so no integer type can overflow.
    QTest::newRow("part beyond 32 bits") << "1.9999999999" << true << true;
    QTest::newRow("empty") << "" << false << false;
    QTest::newRow("trailing dot") << "1.08." << false << false;
    QTest::newRow("letters") << "v1.08" << false << false;
    QTest::newRow("negative") << "-1.08" << false << false;
    // Refused for its length alone: with its zeros stripped the last part would be 8 and count as
    // newer than 7.
    QTest::newRow("too long") << "1.0000000000000000008" << false << false;
    // Unicode counts these as digits, but only ASCII 0 to 9 are accepted.
    QTest::newRow("arabic-indic digits") << QString::fromUtf8("١.٠٨") << false << false;
  }
  void versionTexts() {
    QFETCH(QString, text);
    QFETCH(bool, version);
    QFETCH(bool, newer);
    QCOMPARE(isVersionText(text), version);
    QCOMPARE(isNewerVersion(text), newer);
  }
};

QTEST_MAIN(UpdateCheckerTest)
#include "update_checker_test.moc"
