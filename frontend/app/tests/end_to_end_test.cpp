// The whole program as a user drives it, in the lab: the library on the lab's Samba share, a
// book's details, "Read on Kobo" on the spare fake Kobo, "Not Now" to the stacking fix, OK to
// the copy, the progress in the details, and the book opened in the fake KOReader.
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include "kobo_spare_lab.h"
#include "main_window.h"
#include "modal_catcher.h"
#include "screenshots.h"
#include "shelvix_store.h"
#include "store_testing.h"
#include "temp_dir.h"

using namespace shelvix::testing;

class EndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  void read_a_book_of_the_share_on_the_kobo() {
    LAB_OR_QSKIP(spare, kobo_spare_lab());
    LAB_OR_QSKIP(share, smb_lab());
    TempHome home;
    ScopedEnv tmpdir("TMPDIR", home.path().string());
    ScopedEnv noAgent("SSH_AUTH_SOCK", std::nullopt);
    setApplicationNames();
    spare.reset_launcher();
    std::filesystem::remove(spare.tree / "tmp/koreader-args");
    // A device with books, none of them this one (earlier tests copy books there).
    spare.remove_books();
    write_file(spare.onboard() / "Someone Else - Another Book.epub", "not this book");

    AppSettings s = labSmbSettings(share, QString::fromStdString(share.pass));
    s.KoboIps = {QString::fromStdString(spare.ip)};
    s.KoboIp = s.KoboIps.first();
    s.setKoboPassword(s.KoboIp, QString::fromStdString(spare.password));
    s.CheckForUpdates = false;
    QVERIFY(saveSettings(s));

    ShelvixStore store;
    MainWindow window(store);
    window.show();
    auto* pages = window.findChild<QStackedWidget*>(QStringLiteral("pages"));
    auto* grid = window.findChild<QListView*>(QStringLiteral("gridView"));
    QVERIFY(QTest::qWaitFor([&] { return pages->currentWidget() == grid; }, 60000));
    QCOMPARE(grid->model()->rowCount(), 60);  // the library the lab's share serves

    // Each modal window as it comes: the details (press Read on Kobo, then watch), the
    // stacking-fix offer (Not Now), the copy offer (OK).
    QString title;
    QStringList seenProgress;
    bool finished = false;
    QString failure;
    QString lastStatus;  // of the details, for a test that ends without an outcome
    QSet<QWidget*> details;  // seen again each time a box above it closes
    ModalCatcher catcher([&](QWidget* w) {
      const QString name = QString::fromLatin1(w->metaObject()->className());
      if (name == QLatin1String("BookInfoDialog")) {
        if (details.contains(w)) return;
        details.insert(w);
        auto* status = w->findChild<QLabel*>(QStringLiteral("status"));
        auto* progress = w->findChild<QProgressBar*>(QStringLiteral("progress"));
        auto* poll = new QTimer(w);
        QObject::connect(poll, &QTimer::timeout, w, [&, w, status, progress] {
          if (progress && progress->isVisible()) seenProgress << QString::number(progress->value());
          if (status) lastStatus = status->text();
          if (status && status->text().startsWith(QLatin1String("Kobo failed"))) {
            failure = status->text();
            qobject_cast<QDialog*>(w)->reject();
          }
          if (status && status->text().startsWith(QLatin1String("Opened on Kobo"))) {
            finished = true;
            saveScreenshot(w, "end-to-end-details-opened");
            qobject_cast<QDialog*>(w)->accept();
          }
        });
        poll->start(50);
        w->findChild<QPushButton*>(QStringLiteral("read"))->click();
      } else if (auto* box = qobject_cast<QMessageBox*>(w)) {
        if (box->windowTitle() == QLatin1String("Not on Kobo")) saveScreenshot(w, "end-to-end-sync-offer");
        if (!clickButton(box, "Not Now") && !clickButton(box, "&OK") && !clickButton(box, "OK")) box->reject();
      } else if (auto* d = qobject_cast<QDialog*>(w)) {
        d->reject();
      }
    });
    title = grid->model()->index(0, 0).data(BookModel::TitleRole).toString();
    const QModelIndex first = grid->model()->index(0, 0);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(first).center());
    auto* statusLabel = window.findChild<QLabel*>(QStringLiteral("statusLabel"));
    QVERIFY(statusLabel);
    const bool ended = QTest::qWaitFor(
[&] {
          // The details close on their book's outcome; the main window's status keeps it.
          const QString shown = statusLabel->text();
          if (shown.startsWith(QLatin1String("Kobo failed"))) failure = shown;
          return finished || !failure.isEmpty() || shown.startsWith(QLatin1String("Opened on Kobo"));
        },
        120000);
    if (!ended) {
      QStringList seen;
      for (const SeenModal& m : catcher.seen) seen << m.title;
      QFAIL(qPrintable(QStringLiteral("no outcome; windows seen: %1; last details status: %2")
                           .arg(seen.join(QStringLiteral(", ")), lastStatus)));
    }
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    QStringList titles;
    for (const SeenModal& m : catcher.seen) titles << m.title;
    QVERIFY2(titles.contains("KOReader stacking fix"), qPrintable(titles.join(", ")));
    QVERIFY2(titles.contains("Not on Kobo"), qPrintable(titles.join(", ")));
    QVERIFY(!seenProgress.isEmpty());
    // KOReader was started with the copied book, which now lies on the device.
    const std::string args = read_file(spare.tree / "tmp/koreader-args");
    QVERIFY2(args.find(".epub") != std::string::npos, args.c_str());
    const std::string opened = args.substr(0, args.find('\n'));
    QVERIFY2(std::filesystem::exists(spare.tree / opened.substr(1)), opened.c_str());
    QCOMPARE(statusLabel->text(), QStringLiteral("Opened on Kobo: ") + title);
    saveScreenshot(&window, "end-to-end-main-window");
  }
};

QTEST_MAIN(EndToEndTest)
#include "end_to_end_test.moc"
