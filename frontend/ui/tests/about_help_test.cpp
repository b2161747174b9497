// The about box and the help window: their texts and sizes, and where each link goes.
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>

#include "about_dialog.h"
#include "app_settings.h"
#include "cover_disk_cache.h"
#include "help_dialog.h"
#include "https_server.h"
#include "modal_catcher.h"
#include "password_vault.h"
#include "update_checker.h"

namespace {

// Clicks the visible text `text` of the browser with the mouse.
bool clickText(QTextBrowser* browser, const QString& text, QPoint offset = {}) {
  // A null cursor means the page lacks the text; returning false lets the caller's QVERIFY fail
  // there instead of a click landing elsewhere.
  QTextCursor found = browser->document()->find(text);
  if (found.isNull()) return false;
  browser->setTextCursor(found);
  // The click is given in viewport coordinates, so the text has to be scrolled into view before
  // cursorRect() is asked for its place.
  browser->ensureCursorVisible();
  QTextCursor start(found);
  // One character past the start puts the caret inside a word, so the click lands on the text and
  // not on its left edge. A picture is a single character, so there the caret ends up at its right
  // edge, and `offset` has to bring the click back onto it.
  start.setPosition(found.selectionStart() + 1);
  const QPoint at = browser->cursorRect(start).center() + offset;
  QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, at);
  return true;
}

}  // namespace

// Web links opened during the run land in `browser` instead of a real one, and init() empties it
// before each test, so a test can compare the list with exactly what it opened itself.
class AboutHelpTest : public QObject {
  Q_OBJECT

  UrlSink browser;

 private slots:
  void initTestCase() {
    // The handler is found by its slot name at run time, and covers the https scheme alone.
    QDesktopServices::setUrlHandler("https", &browser, "open");
    // Update checks are sent to this origin; the update test below relies on them ending in "Could
    // not reach".
    setUpdateSiteForTesting(refusedOrigin());
  }
  // QDesktopServices keeps a pointer to the member `browser`, so the handler has to go before this
  // object does.
  void cleanupTestCase() { QDesktopServices::unsetUrlHandler("https"); }
  void init() { browser.opened.clear(); }

  void aboutShowsTheVersionAndCannotBeResized() {
    AboutDialog about(nullptr);
    QCOMPARE(about.windowTitle(), QStringLiteral("About Marvek Shelvix"));
    QCOMPARE(about.findChild<QLabel*>("version")->text(), QStringLiteral("Version 1.07"));
    QCOMPARE(about.minimumSize(), QSize(380, 340));
    // The same minimum and maximum leave the window no other size.
    QCOMPARE(about.maximumSize(), QSize(380, 340));
    const QLabel* site = about.findChild<QLabel*>("website");
    QVERIFY(site->openExternalLinks());
    QVERIFY(site->text().contains(QStringLiteral(">marveksoftware.com</a>")));
    QVERIFY(site->text().startsWith(QStringLiteral("<a href=\"https://")));
  }

  void donationButtonOpensTheDonationPage() {
    AboutDialog about(nullptr);
    auto* donate = about.findChild<QPushButton*>("donate");
    QVERIFY(donate->text().isEmpty());
    QCOMPARE(donate->toolTip(), QStringLiteral("Donate via PayPal"));
    QCOMPARE(donate->iconSize(), QSize(190, 20));
    QVERIFY(!donate->icon().isNull());
    donate->click();
    // Comparing the whole list also proves that one click opens one page, not two.
    QCOMPARE(browser.opened, QList<QUrl>{QUrl(QString::fromLatin1(kDonateUrl))});
  }

  // Enter never opens the browser: the donation button is not a default, focused or not.
  void enterOpensNoBrowser() {
    AboutDialog about(nullptr);
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    auto* donate = about.findChild<QPushButton*>("donate");
    QVERIFY(!donate->isDefault());
    // Sent to the dialog itself, the key would press a default button if there were one. It may
    // also close the box, hence the second show() before the focused case.
    QTest::keyClick(&about, Qt::Key_Return);
    about.show();
    donate->setFocus();
    // A push button in a dialog is auto-default unless told otherwise, and would then react to
    // Return once it has the focus.
    QTest::keyClick(donate, Qt::Key_Return);
    QVERIFY(browser.opened.isEmpty());
  }

  void eachUpdatePressIsItsOwnCheckAndClosingDropsTheirAnswers() {
    ModalCatcher catcher;
    {
      AboutDialog about(nullptr);
      auto* check = about.findChild<QPushButton*>("checkForUpdates");
      check->click();
      check->click();
      // The checkers are children of the dialog, so the end of this scope destroys both while
      // their answers are still due.
      QCOMPARE(about.findChildren<UpdateChecker*>().size(), 2);
    }
    // Keeps the event loop running long enough for a late answer to put up its message, which the
    // catcher would have noted.
    QTest::qWait(800);
    QVERIFY(catcher.seen.isEmpty());

    // The counterpart: a box that stays open does get its answer, so the silence above comes from
    // closing and not from a check that never reports.
    AboutDialog about(nullptr);
    about.findChild<QPushButton*>("checkForUpdates")->click();
    QVERIFY(catcher.waitFor(1));
    QVERIFY(catcher.seen[0].text.startsWith(QStringLiteral("Could not reach ")));
  }

  void helpLoadsThePageFromTheResources() {
    HelpDialog help(nullptr);
    auto* view = help.findChild<QTextBrowser*>("helpBrowser");
    QCOMPARE(help.windowTitle(), QStringLiteral("Marvek Shelvix Help"));
    QCOMPARE(help.size(), QSize(760, 600));
    // Unlike the about box, the help window can be made wider than its opening size.
    QVERIFY(help.maximumSize().width() > 760);
    QCOMPARE(view->source(), QUrl("qrc:/shelvix/help.html"));
    QCOMPARE(view->documentTitle(), QStringLiteral("Marvek Shelvix Help"));
    const QString text = view->toPlainText();
    for (const char* heading : {"1. Getting started", "2. Kobo setup (do this once)", "3. Browsing the library",
                                "4. Searching", "5. Book details", "6. Reading on Kobo", "7. Settings reference",
                                "8. Menus & shortcuts", "9. Your data & passwords", "10. Troubleshooting"})
      QVERIFY2(text.contains(QString::fromUtf8(heading)), heading);
    // The donation picture resolves against the page, inside the resources.
    const QVariant picture = view->document()->resource(QTextDocument::ImageResource, QUrl("qrc:/shelvix/donatel.png"));
    QVERIFY(picture.isValid());
  }

  void closeLinkClosesTheHelp() {
    HelpDialog help(nullptr);
    help.show();
    QVERIFY(QTest::qWaitForWindowExposed(&help));
    auto* view = help.findChild<QTextBrowser*>("helpBrowser");
    QVERIFY(clickText(view, QString::fromUtf8("✕ Close")));
    // Polled, since the window need not be hidden yet when the click returns.
    QTRY_VERIFY(!help.isVisible());
    QCOMPARE(help.result(), int(QDialog::Accepted));
    QVERIFY(browser.opened.isEmpty());
  }

  void closeButtonAndEscapeCloseTheHelp() {
    HelpDialog help(nullptr);
    help.show();
    help.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close)->click();
    QVERIFY(!help.isVisible());
    // Closing only hides this window, which lives on the stack, so the same one can be shown again
    // for Escape.
    help.show();
    QTest::keyClick(&help, Qt::Key_Escape);
    QVERIFY(!help.isVisible());
  }

  void webLinksGoToTheBrowserAndThePageStays() {
    HelpDialog help(nullptr);
    help.show();
    QVERIFY(QTest::qWaitForWindowExposed(&help));
    auto* view = help.findChild<QTextBrowser*>("helpBrowser");
    // The donation picture is a link to the donation page.
    QVERIFY(clickText(view, QString(QChar::ObjectReplacementCharacter), QPoint(-95, 0)));
    QTRY_COMPARE(browser.opened.size(), 1);
    QCOMPARE(browser.opened[0], QUrl(QString::fromLatin1(kDonateUrl)));
    QCOMPARE(view->source(), QUrl("qrc:/shelvix/help.html"));
    QVERIFY(help.isVisible());
  }

  // The page names only what the program has: no web address but the program's own donation
  // page (others could not be checked), and on Linux the very folders the program uses.
  void helpPageNamesTheProgramsOwnPlaces() {
    // With these unset, the folders fall back to their defaults under the home directory, which
    // are the ones the page names.
    for (const char* name : {"APPDATA", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) qunsetenv(name);
    // The names become part of the folders, so they are set before any path is asked for.
    setApplicationNames();
    HelpDialog help(nullptr);
    const QTextDocument* page = help.findChild<QTextBrowser*>("helpBrowser")->document();
    for (QTextBlock block = page->begin(); block.isValid(); block = block.next()) {
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        // Text outside a link has an empty href and so an empty scheme, which the test below
        // passes over.
        const QUrl link(it.fragment().charFormat().anchorHref());
        if (link.scheme().startsWith(QLatin1String("http"))) QCOMPARE(link, QUrl(QString::fromLatin1(kDonateUrl)));
      }
    }
    const QString text = page->toPlainText();
    const QString home = QDir::homePath();
    for (const QString& path : {QFileInfo(settingsFilePath()).absolutePath(), coverCacheDir(), passwordKeyFilePath()}) {
      QVERIFY2(path.startsWith(home + "/"), qPrintable(path));
      // Cutting at the home directory's length keeps the slash: "/home/u/.cache/x" becomes
      // "~/.cache/x".
      const QString shown = "~" + path.mid(home.size());
      QVERIFY2(text.contains(shown), qPrintable(shown));
    }
    // Nothing the program does not have: no Retry button, no holding a key, no double-click (a
    // click drills and opens), and on macOS no folder named like the Windows one.
    for (const char* gone : {"Retry", "while you hold", "ouble-click"})
      QVERIFY2(!text.contains(QLatin1String(gone), Qt::CaseInsensitive), gone);
    QVERIFY(!text.contains(QRegularExpression(QStringLiteral(R"(Application Support\S*com\.marvek\.shelvix)"))));
    const QString macFolder = QStringLiteral("~/Library/Application Support/%1/%2/");
    QVERIFY(text.contains(macFolder.arg(kOrganizationName, kApplicationName)));
  }

  void anAnchorOfThePageScrollsToIt() {
    HelpDialog help(nullptr);
    help.show();
    QVERIFY(QTest::qWaitForWindowExposed(&help));
    auto* view = help.findChild<QTextBrowser*>("helpBrowser");
    QCOMPARE(view->verticalScrollBar()->value(), 0);
    // The signal is emitted directly, so this tests the window's answer to it and needs no visible
    // link to click. The bare fragment must be resolved against the loaded page, which keeps its
    // address and gains the anchor.
    emit view->anchorClicked(QUrl("#troubleshooting"));
    QCOMPARE(view->source(), QUrl("qrc:/shelvix/help.html#troubleshooting"));
    // The bar was at 0 before, so any value above it proves the scroll.
    QVERIFY(view->verticalScrollBar()->value() > 0);
    QVERIFY(browser.opened.isEmpty());
    QVERIFY(help.isVisible());
  }
};

QTEST_MAIN(AboutHelpTest)
#include "about_help_test.moc"
