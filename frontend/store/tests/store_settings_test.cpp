// The store as settings.json's only writer, with no windows: a file that is not settings at
// the start is set aside and said in errors.log; two stores over one file each change in it
// only what their saves are about.
#include <memory>

#include <QDir>
#include <QFile>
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
};

QTEST_MAIN(StoreSettingsTest)
#include "store_settings_test.moc"
