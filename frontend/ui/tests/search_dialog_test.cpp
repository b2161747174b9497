// The search form over the real core and a generated library: the pickers' background load,
// the check on Search and the parameters handed back.
#include <memory>
#include <set>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>

#include "calibre_fixture.h"
#include "library_bridge.h"
#include "modal_catcher.h"
#include "search_dialog.h"
#include "store_testing.h"
#include "temp_dir.h"

using namespace shelvix::testing;

namespace {

QStringList itemsOf(const QComboBox* box) {
  QStringList out;
  for (int i = 0; i < box->count(); ++i) out.append(box->itemText(i));
  return out;
}

// The names the core itself answers for a browse mode, in its order.
QStringList coreNames(const AppSettings& s, const char* mode) {
  // Asks through the same request a dialog with these settings would use, so the order can be
  // compared as well as the names.
  const CoreReply reply = coreBrowse(s.buildLibraryRequest(false, false), QString::fromLatin1(mode), false, false);
  QStringList out;
  for (const QJsonValue& v : reply.payload.toArray()) out.append(v.toObject().value("name").toString());
  return out;
}

}  // namespace

class SearchDialogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home;
  CalibreFixture library;
  // The second settings name a folder that does not exist. Tests that are only about the form use
  // them, so that no names from the library get into the pickers.
  AppSettings settings, unreachable;

  template <typename T>
  static T* child(const SearchDialog& d, const char* name) {
    return d.findChild<T*>(QString::fromLatin1(name));
  }
  // An idle pool only means that the loading is done. The results still reach the dialog through
  // the event loop, which the short wait runs. The pool is global, so the dialog itself is not
  // needed here.
  static void waitForLists(const SearchDialog& d) {
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(20);
    (void)d;
  }

 private slots:
  void initTestCase() {
    home = std::make_unique<TempHome>();
    library = write_calibre_library(home->path() / "Calibre Library", {.books = 40, .seed = 3});
    settings = localLibrary(library.root);
    unreachable = localLibrary(home->path() / "no library here");
  }
  void cleanupTestCase() { home.reset(); }

  void opensEmptyWithTheFormItDescribes() {
    SearchDialog d(settings, nullptr);
    QCOMPARE(d.windowTitle(), QStringLiteral("Search Books"));
    QCOMPARE(d.minimumWidth(), 440);
    QCOMPARE(child<QLineEdit>(d, "general")->placeholderText(),
             QStringLiteral("Search all fields (e.g. james bond, author:asimov, tag:espionage)"));
    QVERIFY(child<QCheckBox>(d, "expandTag")->isChecked());
    QCOMPARE(child<QCheckBox>(d, "expandTag")->text(), QStringLiteral("Expand tag to series"));
    QPushButton* ok = d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    QCOMPARE(ok->text(), QStringLiteral("Search"));
    QVERIFY(ok->isDefault());
    waitForLists(d);
  }

  void pickersGetTheLibrarysSeriesAndTagsInTheCoresOrder() {
    const QStringList series = coreNames(settings, "series"), tags = coreNames(settings, "tags");
    // Sets, because the fixture only tells which names exist and names repeat between books. The
    // order is taken from the core's answer and compared with the boxes further down.
    std::set<QString> expectedSeries, expectedTags;
    for (const FixtureBook& b : library.books) {
      if (b.series) expectedSeries.insert(QString::fromStdString(*b.series));
      for (const auto& t : b.tags) expectedTags.insert(QString::fromStdString(t));
    }
    QCOMPARE(std::set<QString>(series.begin(), series.end()), expectedSeries);
    QCOMPARE(std::set<QString>(tags.begin(), tags.end()), expectedTags);
    // Guards the test itself: with only one or two names, the comparison of the order would prove
    // little.
    QVERIFY(series.size() > 2 && tags.size() > 2);

    SearchDialog d(settings, nullptr);
    auto* seriesBox = child<QComboBox>(d, "series");
    auto* tagBox = child<QComboBox>(d, "tag");
    // The event loop has not run since the constructor, so no list can have arrived yet. The texts
    // typed next therefore stand in the boxes before the load ends.
    QCOMPARE(seriesBox->count(), 0);
    seriesBox->setEditText("typed early");
    tagBox->setEditText("also early");
    QTRY_COMPARE(itemsOf(seriesBox), series);
    // Compared without another wait: once the series are there, the tags have to be there too.
    QCOMPARE(itemsOf(tagBox), tags);
    // The arriving list selects nothing and clears what was typed early, so no search runs on a
    // value the user did not pick from the filled form.
    QCOMPARE(seriesBox->currentIndex(), -1);
    QCOMPARE(seriesBox->currentText(), QString());
    QCOMPARE(tagBox->currentText(), QString());
  }

  void anUnreachableLibraryLeavesThePickersEmptyAndTypedValuesStillSearch() {
    SearchDialog d(unreachable, nullptr);
    auto* seriesBox = child<QComboBox>(d, "series");
    seriesBox->setEditText("typed before");
    waitForLists(d);
    QCOMPARE(seriesBox->count(), 0);
    QCOMPARE(seriesBox->currentText(), QString());  // cleared though the list came back empty
    // Typed after the load has ended, so nothing clears it any more, and a name that is in no list
    // is accepted.
    seriesBox->setEditText("Discworld");
    d.show();
    d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QCOMPARE(d.params().value("series").toString(), QStringLiteral("Discworld"));
  }

  void searchNeedsOneFilledField_data() {
    QTest::addColumn<QString>("general");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("all empty") << "" << "" << false;
    // Blanks and tabs alone count as empty for the check, although the boxes themselves are not
    // trimmed.
    QTest::newRow("only spaces") << "   " << " \t" << false;
    QTest::newRow("a tag typed") << "" << " spy " << true;
    QTest::newRow("general text") << "author:asimov" << "" << true;
  }
  void searchNeedsOneFilledField() {
    QFETCH(QString, general);
    QFETCH(QString, tag);
    QFETCH(bool, accepted);
    SearchDialog d(unreachable, nullptr);
    // Has to come before the typing: a list that arrives later clears the tag box, and the row
    // would be tested with an empty tag.
    waitForLists(d);
    child<QLineEdit>(d, "general")->setText(general);
    child<QComboBox>(d, "tag")->setEditText(tag);
    d.show();
    // Has to exist before the click. A refused search opens a message box with exec(), and click()
    // does not return until the catcher has pressed its OK button.
    ModalCatcher catcher([](QWidget* w) { clickButton(w, "OK"); });
    d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    // A refused search leaves the form open for correction; an accepted one closes it.
    QCOMPARE(d.isVisible(), !accepted);
    if (accepted) {
      QCOMPARE(d.result(), int(QDialog::Accepted));
      QVERIFY(catcher.seen.isEmpty());
    } else {
      QCOMPARE(catcher.seen.size(), 1);
      QCOMPARE(catcher.seen[0].title, QStringLiteral("Search"));
      QCOMPARE(catcher.seen[0].text, QStringLiteral("Fill at least one field."));
      QCOMPARE(child<QLineEdit>(d, "general")->text(), general);  // contents unchanged
    }
  }

  void paramsCarryEveryBoxAsTyped() {
    SearchDialog d(unreachable, nullptr);
    waitForLists(d);
    child<QLineEdit>(d, "general")->setText("  james bond ");
    child<QLineEdit>(d, "author")->setText("Fleming");
    child<QComboBox>(d, "tag")->setEditText("espionage ");
    // The whole object is compared, so a missing or an additional key fails too. Untouched boxes
    // are present as empty strings, and spaces at either end are handed back as typed.
    const QJsonObject expected{{"query", "  james bond "}, {"title", ""},         {"author", "Fleming"},
                               {"series", ""},              {"tag", "espionage "}, {"expand_tag", true}};
    QCOMPARE(d.params(), expected);
    child<QCheckBox>(d, "expandTag")->setChecked(false);
    QCOMPARE(d.params().value("expand_tag"), QJsonValue(false));
  }

  void enterSearchesAndEscapeCancels() {
    {
      SearchDialog d(unreachable, nullptr);
      waitForLists(d);
      d.show();
      // The window has to be on the screen before the title field is given the focus and the key.
      QVERIFY(QTest::qWaitForWindowExposed(&d));
      auto* title = child<QLineEdit>(d, "title");
      title->setFocus();
      title->setText("Dune");
      QTest::keyClick(title, Qt::Key_Return);
      QCOMPARE(d.result(), int(QDialog::Accepted));
    }
    {
      SearchDialog d(unreachable, nullptr);
      waitForLists(d);
      d.show();
      child<QLineEdit>(d, "title")->setText("Dune");
      QTest::keyClick(&d, Qt::Key_Escape);
      QCOMPARE(d.result(), int(QDialog::Rejected));
      // A dialog's result is Rejected from the start, so only its disappearance proves that Escape
      // closed it.
      QVERIFY(!d.isVisible());
    }
  }

  void closingBeforeTheListsArriveIsHarmless() {
    // Each constructor starts a load, and the dialog is deleted at once. The reachable library is
    // used so that real lists come back with no dialog to receive them. There is nothing to
    // compare: a crash is the failure.
    for (int i = 0; i < 5; ++i) delete new SearchDialog(settings, nullptr);
    QThreadPool::globalInstance()->waitForDone();
    // Runs the event loop, so that results still queued for the deleted dialogs would be delivered
    // within this test.
    QTest::qWait(50);
  }
};

QTEST_MAIN(SearchDialogTest)
#include "search_dialog_test.moc"
