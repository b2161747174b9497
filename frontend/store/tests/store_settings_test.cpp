// The store's writes of settings.json, with no windows: a file that is not settings at the
// start is set aside and said in errors.log; two stores over one file each change in it only
// what their saves are about, also when they save at the same instant; a save that fails says
// why.
#include <atomic>
#include <barrier>
#include <memory>
#include <thread>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include "shelvix_store.h"
#include "store_testing.h"
#include "temp_dir.h"

using namespace shelvix::testing;

namespace {

void writeSettingsFile(const QByteArray& text) {
  QDir().mkpath(QFileInfo(settingsFilePath()).absolutePath());
  QFile file(settingsFilePath());
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(text);
}

QByteArray fileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class StoreSettingsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home;

 private slots:
  // The folder of another process of the program (the probe), not the test's own.
  void initTestCase() { setApplicationNames(); }
  void init() { home = std::make_unique<TempHome>(); }
  void cleanup() { home.reset(); }

  // The start goes on with the defaults; the file is kept whole, and errors.log names both.
  void aFileThatIsNotSettingsAtTheStartIsSetAsideAndLogged() {
    const QByteArray broken = R"({"KoboIps": ["10.0.0.5"], "Passwords": {"nas": "shelvix-prot")";
    writeSettingsFile(broken);
    ShelvixStore store;
    QVERIFY(store.settings() == AppSettings{});
    const QString aside = settingsFilePath() + ".broken";
    QCOMPARE(fileBytes(aside), broken);
    const QStringList startup = errorLogLines(store).filter("[startup]");
    QCOMPARE(startup.size(), 2);
    QVERIFY2(startup[1].contains(settingsFilePath() + " ") && startup[1].contains(aside), qPrintable(startup[1]));
    QVERIFY(store.settingsSetAsideAtStart());

    // The next save writes a new file beside it.
    store.saveViewState(QStringLiteral("list"));
    QCOMPARE(loadSettings().ViewMode, QStringLiteral("list"));
    QCOMPARE(fileBytes(aside), broken);

    // One that a save finds is set aside too, beside the first, and said.
    writeSettingsFile("not settings either");
    store.saveWindowGeometry("geometry");
    QCOMPARE(loadSettings().WindowGeometry, QByteArray("geometry"));
    QCOMPARE(fileBytes(aside), broken);
    const QStringList later = errorLogLines(store).filter("[settings]");
    QCOMPARE(later.size(), 1);
    QVERIFY2(later[0].contains(settingsFilePath() + " ") && later[0].contains(aside + "-"), qPrintable(later[0]));
  }

  // Two windows, two processes, over one file: what window 2 saved (a device, its password)
  // survives window 1's geometry, view and settings saves, and each of those arrives.
  void anotherWindowsChangesSurviveThisWindowsSaves() {
    ShelvixStore one;
    ShelvixStore two;
    AppSettings added = two.settings();
    added.KoboIps = {"10.0.0.9"};
    added.KoboIp = "10.0.0.9";
    added.setKoboPassword("10.0.0.9", "two's password");
    two.updateSettings(added, SettingsKeys::changedBetween(two.settings(), added));

    one.saveWindowGeometry("geometry of one");
    one.setInitialView(ShelvixStore::ModeSeries, ShelvixStore::SortZtoA);
    one.saveViewState(QStringLiteral("list"));
    AppSettings themed = one.settings();
    themed.ThemePreference = 2;
    one.updateSettings(themed, SettingsKeys::changedBetween(one.settings(), themed));

    const AppSettings saved = loadSettings();
    QCOMPARE(saved.KoboIps, QStringList{"10.0.0.9"});
    QCOMPARE(saved.KoboIp, QStringLiteral("10.0.0.9"));
    QCOMPARE(saved.koboPasswordFor("10.0.0.9"), QStringLiteral("two's password"));
    QCOMPARE(saved.WindowGeometry, QByteArray("geometry of one"));
    QCOMPARE(saved.BrowseMode, int(ShelvixStore::ModeSeries));
    QCOMPARE(saved.SortOrder, int(ShelvixStore::SortZtoA));
    QCOMPARE(saved.ViewMode, QStringLiteral("list"));
    QCOMPARE(saved.ThemePreference, 2);
  }

  // Two saves at the same instant, round after round (two threads, as two processes would): each
  // save's read, change and write is one step, so neither writes back what the other had not
  // yet saved.
  void twoSavesAtTheSameInstantKeepBothKeys() {
    QVERIFY(saveSettings(AppSettings{}));
    constexpr int kRounds = 20;
    std::barrier round(3);  // both writers, then this thread looking at the file
    std::atomic<int> failed{0};
    const auto writer = [&](SettingsKey key, void (*set)(AppSettings&, int)) {
      return std::thread([&round, &failed, key, set] {
        AppSettings s;
        for (int i = 1; i <= kRounds; ++i) {
          set(s, i);
          round.arrive_and_wait();
          if (!writeSettings(s, SettingsKeys::of({key})).ok()) ++failed;
          round.arrive_and_wait();
        }
      });
    };
    std::thread theme = writer(SettingsKey::ThemePreference, [](AppSettings& s, int i) { s.ThemePreference = i; });
    std::thread folder =
        writer(SettingsKey::LocalLibraryDir, [](AppSettings& s, int i) { s.LocalLibraryDir = QString::number(i); });
    int lost = 0;
    for (int i = 1; i <= kRounds; ++i) {
      round.arrive_and_wait();
      round.arrive_and_wait();
      const AppSettings saved = loadSettings();
      if (saved.ThemePreference != i || saved.LocalLibraryDir != QString::number(i)) ++lost;
    }
    theme.join();
    folder.join();
    QCOMPARE(failed.load(), 0);
    QCOMPARE(lost, 0);
  }

  // Another process in the middle of a save (here one that never ends it): the save waits a
  // moment, then says so, names the file and changes nothing; once that process is gone, its
  // lock file left behind does not stop the next save.
  void aSaveWhileAnotherProcessSavesSaysSo() {
    ShelvixStore store;
    store.saveViewState(QStringLiteral("grid"));
    QProcess holder;
    holder.start(SETTINGS_PROBE, {QStringLiteral("--hold-lock")});
    QVERIFY(holder.waitForReadyRead());
    QCOMPARE(holder.readAllStandardOutput(), QByteArray("held\n"));

    AppSettings edited = store.settings();
    edited.LocalLibraryDir = QStringLiteral("/books");
    const QString error = store.updateSettings(edited, SettingsKeys::changedBetween(store.settings(), edited));
    QVERIFY2(error.contains(settingsFilePath() + ": ") && error.contains("another Marvek Shelvix window is saving them"),
             qPrintable(error));
    QVERIFY(store.settings().LocalLibraryDir.isEmpty());
    QVERIFY(loadSettings().LocalLibraryDir.isEmpty());
    const QStringList lines = errorLogLines(store).filter("[settings]");
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].contains("LocalLibraryDir not saved: " + error), qPrintable(lines[0]));

    holder.kill();
    QVERIFY(holder.waitForFinished());
    QVERIFY(QFileInfo::exists(settingsLockFilePath()));
    QCOMPARE(store.updateSettings(edited, SettingsKeys::changedBetween(store.settings(), edited)), QString());
    QCOMPARE(loadSettings().LocalLibraryDir, QStringLiteral("/books"));
  }

  // A write that fails says why, naming the file, and the store acts on nothing that was not
  // saved; errors.log has a line for the settings' save, and one, not one per move, for the
  // saves no one waits for.
  void aFailedWriteSaysWhyAndChangesNothing_data() {
    QTest::addColumn<bool>("readOnly");  // else settings.json is a folder
    QTest::addColumn<QString>("reason");
    QTest::newRow("settings.json is a folder") << false << "Filename refers to a directory";
    QTest::newRow("the data folder is read-only") << true << "is not writable";
  }
  void aFailedWriteSaysWhyAndChangesNothing() {
    QFETCH(bool, readOnly);
    QFETCH(QString, reason);
    ShelvixStore store;
    store.saveViewState(QStringLiteral("grid"));
    std::unique_ptr<ReadOnlyFolder> locked;
    if (readOnly) {
      locked = std::make_unique<ReadOnlyFolder>(dataFolderPath().toStdString());
      if (!locked->made) QSKIP("needs the lab's root");
    } else {
      QVERIFY(QFile::remove(settingsFilePath()));
      QVERIFY(QDir().mkpath(settingsFilePath()));
    }

    AppSettings edited = store.settings();
    edited.LocalLibraryDir = QStringLiteral("/books");
    const QString error = store.updateSettings(edited, SettingsKeys::changedBetween(store.settings(), edited));
    QVERIFY2(error.contains(settingsFilePath() + ": ") && error.contains(reason), qPrintable(error));
    QVERIFY(store.settings().LocalLibraryDir.isEmpty());
    for (int i = 0; i < 3; ++i) store.saveWindowGeometry(QByteArray::number(i));
    store.saveViewState(QStringLiteral("list"));

    if (readOnly) return;  // errors.log lies in that folder too
    const QStringList lines = errorLogLines(store).filter("[settings]");
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].contains("LocalLibraryDir not saved: " + error), qPrintable(lines[0]));
    QVERIFY2(lines[1].contains("WindowGeometry not saved: "), qPrintable(lines[1]));
    QVERIFY(QDir(settingsFilePath()).removeRecursively());
  }
};

QTEST_MAIN(StoreSettingsTest)
#include "store_settings_test.moc"
