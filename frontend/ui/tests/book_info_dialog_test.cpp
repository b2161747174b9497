// The details dialog over a real store and a generated library: what it shows of a book, and
// how it follows the store's Kobo status, progress and outcome signals.
#include <memory>

#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "book_info_dialog.h"
#include "calibre_fixture.h"
#include "plain_text_check.h"
#include "shelvix_store.h"
#include "status_label.h"
#include "store_testing.h"
#include "temp_dir.h"

using namespace shelvix::testing;

namespace {

// Builds a BookInfoDialog from a list row, a detail item and the store, then finds its child
// widgets by object name and checks their text, style and visibility. One temporary home, library
// and store serve all the tests, while each test makes its own dialog. Most Kobo events are
// emitted by the tests on the store's own signals; two tests press the button instead and let the
// store answer. The stall test swaps the clock for fakeNow, and cleanup puts the real one back.
qint64 fakeNow = 0;
// Read afresh at each call, so a test moves time by changing fakeNow instead of waiting.
qint64 fakeClock() { return fakeNow; }

QString labelText(const QDialog& d, const char* name) {
  const QLabel* l = d.findChild<QLabel*>(QString::fromLatin1(name));
  return l ? l->text() : QStringLiteral("<none>");
}

const QString kStalled = QStringLiteral(" (stalled — leave it or force-quit; retry resumes)");

}  // namespace

class BookInfoDialogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home;
  // What was written to disk, kept as the expected values for what the store reads back.
  CalibreFixture library;
  std::unique_ptr<ShelvixStore> store;

  // The details of a book as the store delivers them.
  DetailItem detailOf(qint64 id) {
    // The spy is attached before the request, so a quick answer is not missed.
    QSignalSpy ready(store.get(), &ShelvixStore::detailReady);
    store->requestDetail(id);
    // QVERIFY leaves its function with a bare return, which a function returning a DetailItem
    // cannot have, so it sits in a lambda. A timeout is therefore recorded as a failure but does
    // not stop detailOf, and the next line must cope with an empty spy.
    [&] { QVERIFY(ready.wait(20000)); }();
    return ready.isEmpty() ? DetailItem{} : ready.takeFirst().at(0).value<DetailItem>();
  }

  // Shares id 5 with detail(), so both describe one book; closesOnlyWhenThisBookIsOpened counts on
  // that number.
  BookItem row(const QString& title, const QString& author = "Row Author") {
    BookItem b;
    b.id = 5;
    b.title = title;
    b.author = author;
    return b;
  }

  DetailItem detail(const QString& title = "Shown Title") {
    DetailItem d;
    d.id = 5;
    d.title = title;
    return d;
  }

 private slots:
  void initTestCase() {
    home = std::make_unique<TempHome>();
    library = write_calibre_library(home->path() / "Calibre Library", {.books = 24, .seed = 5});
    AppSettings s = localLibrary(library.root);
    s.KoboHandoffPromptDone = true;
    // Saved before the store is built, because the store reads the settings file in its
    // constructor.
    QVERIFY(saveSettings(s));
    store = std::make_unique<ShelvixStore>(nullptr);
  }
  void cleanupTestCase() {
    // The store goes first, while the folder that holds its settings and library still exists.
    store.reset();
    home.reset();
  }
  // Qt Test runs this after each test function and data row, failed ones too, so the fake clock
  // cannot leak into the next one.
  void cleanup() { setStallClockForTesting(nullptr); }

  void showsTheFieldsOfALibraryBook() {
    // The first book with every optional field filled, so that each optional line of the dialog
    // has something to show. If the generated library has none, the test fails here instead of
    // passing over missing labels.
    const FixtureBook* full = nullptr;
    for (const FixtureBook& b : library.books)
      if (b.series && b.series_index.value_or(0) > 0 && !b.tags.empty() && b.publisher && b.isbn && b.comment) {
        full = &b;
        break;
      }
    QVERIFY(full);
    const DetailItem d = detailOf(full->id);
    QCOMPARE(d.id, full->id);
    // A title unlike the real one: were the row's title shown although the details have their own,
    // the title check would fail.
    BookItem b = row("row title");
    b.id = full->id;
    BookInfoDialog dialog(b, d, store.get(), nullptr);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Book Details"));
    QCOMPARE(dialog.size(), QSize(620, 560));
    QCOMPARE(labelText(dialog, "title"), displayTitle(QString::fromStdString(full->title), d.series, d.seriesIndex));
    // The line above takes its expected value from displayTitle itself; this one checks the ending
    // separately, such as " #2" for index 2.
    QVERIFY(labelText(dialog, "title").endsWith(" #" + QString::number(d.seriesIndex)));
    QCOMPARE(labelText(dialog, "author"), d.author);
    QCOMPARE(labelText(dialog, "series"), QString::fromStdString(*full->series));
    QCOMPARE(labelText(dialog, "tags"), d.tags);
    QCOMPARE(labelText(dialog, "publisher"), QString::fromStdString(*full->publisher));
    QCOMPARE(labelText(dialog, "isbn"), "ISBN " + QString::fromStdString(*full->isbn));
    QVERIFY(dialog.findChild<QLabel*>("comments"));
    QCOMPARE(dialog.findChild<QLabel*>("author")->styleSheet(), QStringLiteral("color: gray"));
    QCOMPARE(dialog.findChild<QLabel*>("title")->font().pointSize(), 14);
    // The details bring no picture: the placeholder stays until setCover is called.
    QCOMPARE(labelText(dialog, "cover"), QStringLiteral("No cover"));
  }

  // The details here have an id and a stray index but no title, author or series, so each of these
  // must come from the row. Series and index are taken together: the title ends in the row's #2,
  // not #9.
  void emptyDetailsFallBackToTheRowAndOptionalLinesStayOut() {
    BookItem b = row("Row Title", "Row Author");
    b.series = "Row Series";
    b.seriesIndex = 2;
    DetailItem d;
    d.id = 5;
    d.seriesIndex = 9;  // ignored: the details name no series
    BookInfoDialog dialog(b, d, store.get(), nullptr);
    QCOMPARE(labelText(dialog, "title"), QStringLiteral("Row Title #2"));
    QCOMPARE(labelText(dialog, "author"), QStringLiteral("Row Author"));
    QCOMPARE(labelText(dialog, "series"), QStringLiteral("Row Series"));
    // An optional field without a value gets no label at all, not an empty one.
    for (const char* absent : {"tags", "publisher", "isbn", "comments"})
      QVERIFY2(!dialog.findChild<QLabel*>(absent), absent);
  }

  void libraryTextIsShownAsPlainText() {
    DetailItem d = detail("<b>Not bold</b>");
    d.author = "<i>Ann</i>";
    BookInfoDialog dialog(row("r"), d, store.get(), nullptr);
    // text() returns the string it was given in any format, so only the format shows that the tags
    // are not rendered. QLabel's default, AutoText, would take this string for rich text.
    QCOMPARE(dialog.findChild<QLabel*>("title")->textFormat(), Qt::PlainText);
    QCOMPARE(labelText(dialog, "title"), QStringLiteral("<b>Not bold</b>"));
    QCOMPARE(dialog.findChild<QLabel*>("author")->textFormat(), Qt::PlainText);
  }

  // What the core leaves of a description is text: a "<" in it is one the author wrote (Calibre
  // stores it as &lt;), and nothing in it may format the dialog, load a file or an address, or
  // be followed as a link. Its paragraphs arrive as line breaks.
  void theDescriptionIsShownAsItIsWritten_data() {
    QTest::addColumn<QString>("comments");
    QTest::newRow("styled markup") << "<b style=\"font-size:40pt;color:red\">Big</b>";
    QTest::newRow("a local file as a background") << "<table><tr><td background=\"file:///etc/hostname\">x</td></tr></table>";
    QTest::newRow("remote image") << "<p>Cover <img src=\"http://10.0.0.1/track.png\"> art</p>";
    QTest::newRow("local image") << "<p>x<img src=\"file:///etc/hostname\" width=\"9999\" height=\"9999\"></p>";
    QTest::newRow("script link") << "<p><a href=\"javascript:alert(1)\">the link text</a></p>";
    QTest::newRow("web link") << "<div><a href=\"https://example.com/\">site</a> and <b>bold</b></div>";
    QTest::newRow("named anchor") << "<p><a name=\"top\">Top</a></p>";
    QTest::newRow("a less-than") << "A plain description with 3 < 4.";
    QTest::newRow("paragraphs") << "A tale & what came after.\nGlass Road";
  }
  void theDescriptionIsShownAsItIsWritten() {
    QFETCH(QString, comments);
    DetailItem d = detail();
    d.comments = comments;
    BookInfoDialog dialog(row("r"), d, store.get(), nullptr);
    const QLabel* label = dialog.findChild<QLabel*>("comments");
    QVERIFY(label);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    // The text must arrive unchanged, with markup, ampersand and line break as they were.
    QCOMPARE(label->text(), comments);
    QVERIFY(!label->openExternalLinks());
    // Compared as the exact set of flags: the text can be selected for copying, and no link flag
    // may be present.
    QCOMPARE(label->textInteractionFlags(), Qt::TextSelectableByMouse);
    QVERIFY(label->wordWrap());
  }

  void coverIsFittedIntoItsBox() {
    BookInfoDialog dialog(row("r"), detail(), store.get(), nullptr);
    // A null pixmap counts as no cover and leaves the placeholder.
    dialog.setCover(QPixmap());
    QCOMPARE(labelText(dialog, "cover"), QStringLiteral("No cover"));
    QPixmap wide(400, 200);
    wide.fill(Qt::red);
    dialog.setCover(wide);
    // The width is the limit here: 160 / 400 = 0.4, and 200 * 0.4 = 80, so the 2:1 shape is kept.
    QCOMPARE(dialog.findChild<QLabel*>("cover")->pixmap().size(), QSize(160, 80));
  }

  void readOnKoboAsksTheStoreAndShowsItsAnswer() {
    BookInfoDialog dialog(row("Dune"), detail(), store.get(), nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* read = dialog.findChild<QPushButton*>("read");
    QCOMPARE(read->text(), QStringLiteral("📖 Read on Kobo"));
    QCOMPARE(read->toolTip(), QStringLiteral("Opens this book on the Kobo via KOReader"));
    // Being the default button is what lets Enter, sent to the dialog and not to the button, press
    // it.
    QVERIFY(read->isDefault());
    // Enter presses it: the store, which knows no Kobo, answers at once.
    QTest::keyClick(&dialog, Qt::Key_Return);
    QTRY_COMPARE(labelText(dialog, "status"), QStringLiteral("Kobo IP not set — enter it in Settings → Kobo"));
    QCOMPARE(dialog.findChild<QLabel*>("status")->styleSheet(), QStringLiteral("color: orange"));
    QVERIFY(dialog.isVisible());
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
  }

  void koboStatuses_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("kobo");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("shown");  // "=" keeps what was there
    QTest::newRow("opened") << "Opened on Kobo: Dune" << true << true << "Opened on Kobo: Dune";
    QTest::newRow("stacking fix before the open") << "Stacking fix installed" << true << true << "Stacking fix installed";
    // The line break becomes a space, which keeps the status on one line.
    QTest::newRow("failure on two lines") << "Kobo failed: sleeping\nor unreachable" << true << false
                                          << "Kobo failed: sleeping or unreachable";
    QTest::newRow("library status") << "Book detail timed out — try again" << false << false << "=";
  }
  void koboStatuses() {
    QFETCH(QString, text);
    QFETCH(bool, kobo);
    QFETCH(bool, ok);
    QFETCH(QString, shown);
    BookInfoDialog dialog(row("Dune"), detail(), store.get(), nullptr);
    dialog.show();
    // Puts a known text in place first, so that a row with "=" can show that a status not about
    // the Kobo leaves it alone.
    emit store->statusChanged("Opening “Dune” on Kobo…", true, false);
    emit store->statusChanged(text, kobo, ok);
    QCOMPARE(labelText(dialog, "status"), shown == "=" ? QStringLiteral("Opening “Dune” on Kobo…") : shown);
    if (shown != "=")
      QCOMPARE(dialog.findChild<QLabel*>("status")->styleSheet(),
               ok ? QStringLiteral("color: green") : QStringLiteral("color: orange"));
    // A status alone, even a successful one, never closes the dialog.
    QVERIFY(dialog.isVisible());
  }

  // The store's longest failure (160 characters of the core's message) is cut with an
  // ellipsis and shown whole in the tool tip; the dialog keeps its width.
  void aLongStatusKeepsTheDialogsWidth() {
    BookInfoDialog dialog(row("Dune"), detail(), store.get(), nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QString text = "Kobo failed: " + QString(160, QLatin1Char('w'));
    emit store->statusChanged(text, true, false);
    QTest::qWait(50);  // the layout's request to grow, if any, has been handled
    QCOMPARE(dialog.width(), 620);
    auto* status = dialog.findChild<QLabel*>("status");
    // text() holds the whole message, while shownText() is the shortened form on screen.
    QCOMPARE(status->text(), text);
    QVERIFY(static_cast<StatusLabel*>(status)->shownText().endsWith(QStringLiteral("…")));
    QCOMPARE(shownToolTipOf(status), text);
  }

  void closesOnlyWhenThisBookIsOpened_data() {
    QTest::addColumn<qint64>("id");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("closes");
    QTest::newRow("this book opened") << qint64(5) << "opened" << true;
    QTest::newRow("another book opened") << qint64(6) << "opened" << false;
    QTest::newRow("this book missing") << qint64(5) << "missing" << false;
    QTest::newRow("this book failed") << qint64(5) << "failed" << false;
  }
  void closesOnlyWhenThisBookIsOpened() {
    QFETCH(qint64, id);
    QFETCH(QString, status);
    QFETCH(bool, closes);
    BookInfoDialog dialog(row("Dune"), detail(), store.get(), nullptr);
    dialog.show();
    const KoboReply outcome = KoboReply::fromJson({{"status", status}, {"message", "m"}});
    // Both signals are sent for every row. This one names no book, and in the row for book 6 it
    // says "opened" while the dialog must stay, so closing can rest only on koboOutcomeFor with a
    // matching id.
    emit store->koboOutcome(outcome);
    emit store->koboOutcomeFor(id, "Dune", "Row Author", outcome);
    QCOMPARE(dialog.isVisible(), !closes);
    if (closes) QCOMPARE(dialog.result(), int(QDialog::Accepted));
  }

  // With a device address the store goes to the device; an unreachable one ends in a failure
  // that the dialog shows in orange and survives.
  void aFailedOpenLeavesTheDialogOpen() {
    AppSettings s = store->settings();
    // A loopback address, so the attempt never leaves this machine.
    s.KoboIp = "127.0.0.4";
    store->setSettings(s);
    BookInfoDialog dialog(row("Dune"), detail(), store.get(), nullptr);
    dialog.show();
    // Attached before the click, so that an outcome arriving early is still counted.
    QSignalSpy outcome(store.get(), &ShelvixStore::koboOutcome);
    dialog.findChild<QPushButton*>("read")->click();
    QVERIFY(outcome.wait(30000));
    // Only the prefix is compared, since the rest depends on how the connection failed.
    QVERIFY2(labelText(dialog, "status").startsWith("Kobo failed: "), qPrintable(labelText(dialog, "status")));
    QCOMPARE(dialog.findChild<QLabel*>("status")->styleSheet(), QStringLiteral("color: orange"));
    QVERIFY(dialog.isVisible());
    // The store is shared, and readOnKoboAsksTheStoreAndShowsItsAnswer expects it to have no
    // address.
    s.KoboIp.clear();
    store->setSettings(s);
  }

  // One dialog goes through a whole copy and the start of another. Each step builds on the count,
  // time and status text left by the one before, so the steps cannot be reordered.
  void progressOfACopy() {
    setStallClockForTesting(fakeClock);
    fakeNow = 1000;
    BookInfoDialog dialog(row("Dune"), detail(), store.get(), nullptr);
    auto* bar = dialog.findChild<QProgressBar*>("progress");
    // The dialog is never shown in this test, so isVisible() would be false throughout; isHidden()
    // tells whether the bar itself was hidden.
    QVERIFY(bar->isHidden());
    QCOMPARE(bar->width(), 140);
    QVERIFY(!bar->isTextVisible());

    // Progress carries a title and no id. It is matched with the row's title, "Dune", not with the
    // "Shown Title" of the details.
    emit store->koboProgress("Emma", 5, 10);  // another book's copy
    QVERIFY(bar->isHidden());
    QCOMPARE(labelText(dialog, "status"), QString());

    emit store->statusChanged("Syncing “Dune” to Kobo…", true, false);
    emit store->koboProgress("Dune", 0, 0);
    QVERIFY(!bar->isHidden());
    // A total of 0 means the size is not known: a maximum of 0 makes Qt draw a busy bar, and the
    // status text is left as it was.
    QCOMPARE(bar->maximum(), 0);
    QCOMPARE(labelText(dialog, "status"), QStringLiteral("Syncing “Dune” to Kobo…"));

    emit store->koboProgress("Dune", 2621440, 10485760);
    QCOMPARE(bar->maximum(), 1000);
    // The bar counts in thousandths of the total, not in bytes: 2621440 / 10485760 = 0.25, which
    // gives 250. In the text a MB is 1048576 bytes, hence 2.5 of 10.0.
    QCOMPARE(bar->value(), 250);
    QCOMPARE(labelText(dialog, "status"), QStringLiteral("Syncing — 2.5 MB of 10.0 MB"));
    QCOMPARE(dialog.findChild<QLabel*>("status")->styleSheet(), QStringLiteral("color: orange"));

    fakeNow += kStallAfterMs;  // not yet more than 15 s
    emit store->koboProgress("Dune", 2621440, 10485760);
    QVERIFY(!labelText(dialog, "status").endsWith(kStalled));
    // The limit itself does not count as a stall; one millisecond more with the same byte count
    // does.
    fakeNow += 1;
    emit store->koboProgress("Dune", 2621440, 10485760);
    QCOMPARE(labelText(dialog, "status"), "Syncing — 2.5 MB of 10.0 MB" + kStalled);
    // Any growth of the count removes the note: 3000000 / 1048576 is 2.86, shown as 2.9.
    emit store->koboProgress("Dune", 3000000, 10485760);  // it moves again
    QCOMPARE(labelText(dialog, "status"), QStringLiteral("Syncing — 2.9 MB of 10.0 MB"));

    // A finished count never stalls.
    emit store->koboProgress("Dune", 10485760, 10485760);
    fakeNow += 60000;
    emit store->koboProgress("Dune", 10485760, 10485760);
    QCOMPARE(labelText(dialog, "status"), QStringLiteral("Syncing — 10.0 MB of 10.0 MB"));
    QCOMPARE(bar->value(), 1000);

    emit store->koboOutcome(KoboReply::fromJson({{"status", "failed"}, {"message", "x"}}));
    QVERIFY(bar->isHidden());
    // The outcome hides the bar but writes no status; a failure's text comes by statusChanged.
    QCOMPARE(labelText(dialog, "status"), QStringLiteral("Syncing — 10.0 MB of 10.0 MB"));

    // The next copy starts busy, with a fresh stall clock.
    emit store->koboProgress("Dune", 0, 0);
    QCOMPARE(bar->maximum(), 0);
    // The same byte count on which the last copy ended, more than a minute ago by the fake clock.
    // Were that time carried over, the report 10 s later would be called stalled.
    emit store->koboProgress("Dune", 10485760, 10485760 * 2);
    fakeNow += 10000;
    emit store->koboProgress("Dune", 10485760, 10485760 * 2);
    QVERIFY(!labelText(dialog, "status").endsWith(kStalled));
  }

  void closeButtonAccepts() {
    BookInfoDialog dialog(row("Dune"), detail(), store.get(), nullptr);
    dialog.show();
    dialog.findChild<QPushButton*>("close")->click();
    // Closing by the button gives the same result as a book that opened, so Accepted alone does
    // not tell a caller that anything was opened; Escape gives Rejected.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
  }
};

QTEST_MAIN(BookInfoDialogTest)
#include "book_info_dialog_test.moc"
