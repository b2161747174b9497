// settings.json: reading rules, the round trip, and the stored passwords. Run twice by CTest:
// with a real unlocked gnome-keyring (SHELVIX_TEST_SECRET_STORE=keyring) and with no secret
// store at all (=none); a few cases belong to one of the two.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <qt6keychain/keychain.h>

#include "app_settings.h"
#include "password_vault.h"
#include "store_testing.h"
#include "temp_dir.h"

using shelvix::testing::ScopedEnv;
using shelvix::testing::TempHome;

namespace {

// A server with nothing set but its host.
SmbServer serverAt(const QString& host) {
  SmbServer server;
  server.Host = host;
  return server;
}

// Any other value, also an unset variable, counts as a run without a secret store.
bool withKeyring() { return qEnvironmentVariable("SHELVIX_TEST_SECRET_STORE") == QLatin1String("keyring"); }

// The folder is made first because each case starts in a fresh home. A failed QVERIFY returns from
// this helper only; the calling case goes on.
void writeSettingsFile(const QByteArray& text) {
  QDir().mkpath(QFileInfo(settingsFilePath()).absolutePath());
  QFile file(settingsFilePath());
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(text);
}

// A file that cannot be opened reads as empty bytes, so a comparison with expected text fails and
// does not crash.
QByteArray settingsFileBytes() {
  QFile file(settingsFilePath());
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject settingsFileObject() { return QJsonDocument::fromJson(settingsFileBytes()).object(); }

// A protected value made with a key that is not this user's.
QString foreignProtectedValue() {
  // 60 random bytes, filled as 15 numbers of 32 bits; the length has to stay a multiple of four.
  // Each call gives a different value, so a mix-up between two entries would show.
  QByteArray sealed(60, '\0');
  QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(sealed.data()), sealed.size() / 4);
  return QStringLiteral("shelvix-protected:v1:") + QString::fromLatin1(sealed.toBase64());
}

// Takes ownership of the job. Auto-delete is turned off because the job would otherwise delete
// itself when finished, while its error is still to be read and the unique_ptr would delete it
// again.
QKeychain::Error keyringJob(QKeychain::Job* j) {
  std::unique_ptr<QKeychain::Job> job(j);
  job->setAutoDelete(false);
  job->setKey(kKeyringEntry);
  // The spy is connected before start(), so the signal cannot be missed. No answer within ten
  // seconds counts as OtherError.
  QSignalSpy finished(job.get(), &QKeychain::Job::finished);
  job->start();
  return finished.wait(10000) ? job->error() : QKeychain::OtherError;
}

// Lets one table check fields of different types. value(0) gives a default server when the list is
// empty, so "first port" can be asked without a server. The counts are cast to int, the type of
// the expected values.
QVariant field(const AppSettings& s, const QString& name) {
  if (name == "LibrarySource") return s.LibrarySource;
  if (name == "BrowseMode") return s.BrowseMode;
  if (name == "SortOrder") return s.SortOrder;
  if (name == "ThemePreference") return s.ThemePreference;
  if (name == "ViewMode") return s.ViewMode;
  if (name == "CheckForUpdates") return s.CheckForUpdates;
  if (name == "DiagLogging") return s.DiagLogging;
  if (name == "KoboHandoffPromptDone") return s.KoboHandoffPromptDone;
  if (name == "WindowGeometry") return s.WindowGeometry;
  if (name == "KoboIps") return s.KoboIps;
  if (name == "server count") return int(s.SmbServers.size());
  if (name == "first port") return s.SmbServers.value(0).Port;
  if (name == "first share count") return int(s.SmbServers.value(0).Shares.size());
  return {};
}

// Sets each field the file stores away from its default, so one that is not written or not read
// breaks the round trip. A new field has to be set here too. The blanks, quotes and non-ASCII
// letter check that texts come back exactly as given.
AppSettings everyFieldSet() {
  AppSettings s;
  s.LibrarySource = "local";
  s.LocalLibraryDir = "/srv/Calibre Library";
  s.SmbServers = {{"Home NAS", " nas.local ", 1445, "reader", "WORKGROUP", {{"books", "Calibre/metadata.db"}, {"b2", ""}}},
                  {"Second", "10.0.0.9", 445, "", "", {}}};
  // The blanks belong to the key: SMB passwords are found by the host exactly as it is stored.
  s.setSmbPassword(" nas.local ", "smb-pässword");
  s.KoboIp = "192.168.1.50";
  s.KoboIps = {"192.168.1.50", " kobo.lan "};
  s.setKoboPassword("192.168.1.50", "kobo \"quoted\" secret");
  s.KoboHandoffPromptDone = true;
  s.ThemePreference = 2;
  s.BrowseMode = 3;
  s.SortOrder = 1;
  s.ViewMode = "list";
  s.CheckForUpdates = false;
  s.DiagLogging = true;
  // Every byte value once, zero included, since the geometry is binary data that has to survive
  // being stored as text in JSON.
  for (int b = 0; b < 256; ++b) s.WindowGeometry.append(char(b));
  return s;
}

}  // namespace

// Lets SettingsKeys be the type of a table column.
Q_DECLARE_METATYPE(SettingsKeys)

class SettingsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home;
  // Declared after home and so destroyed before it, the same order cleanup uses.
  std::unique_ptr<ScopedEnv> appData;

 private slots:
  // Runs once before all cases. The application names are part of the settings path, so they must
  // be set before anything asks for it.
  void initTestCase() { setApplicationNames(); }

  // Runs before each case and each table row, so no row sees another's files. APPDATA is unset
  // because a value there would move the settings to the other folder form.
  void init() {
    home = std::make_unique<TempHome>();
    appData = std::make_unique<ScopedEnv>("APPDATA", std::nullopt);
    forgetPasswordKeys();  // each case starts like a new process
  }

  // Undoes init in reverse order: the keys are dropped first, the variable is put back, and the
  // home goes last.
  void cleanup() {
    forgetPasswordKeys();
    appData.reset();
    home.reset();
  }

  void fileLivesInTheApplicationDataFolder() {
    QCOMPARE(settingsFilePath(), QString::fromStdString(home->path().string()) +
                                     "/.local/share/Marvek Software/Marvek Shelvix/settings.json");
    // Setting APPDATA is enough to select this form on any platform. The backslashes of its value
    // stay as they are, and the rest is added with forward slashes.
    ScopedEnv windows("APPDATA", R"(C:\Users\me\AppData\Roaming)");
    QCOMPARE(settingsFilePath(), QStringLiteral(R"(C:\Users\me\AppData\Roaming/com.marvek.shelvix/settings.json)"));
  }

  void missingEmptyOrBrokenFileGivesDefaults_data() {
    // A null QByteArray means that no file is written, and an empty one that is not null means an
    // empty file; isNull() tells them apart.
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("no file") << QByteArray();
    QTest::newRow("empty file") << QByteArray("");
    // BrowseMode 2 is still legible in the broken text, but nothing is rescued from it: the whole
    // record is the default one.
    QTest::newRow("broken") << QByteArray("{\"BrowseMode\": 2,");
    QTest::newRow("an array") << QByteArray("[{\"BrowseMode\": 2}]");
  }
  void missingEmptyOrBrokenFileGivesDefaults() {
    QFETCH(QByteArray, text);
    if (!text.isNull()) writeSettingsFile(text);
    const AppSettings s = loadSettings();
    QVERIFY(s == AppSettings{});
    // The actual defaults are spelled out because the comparison above would also hold if one of
    // them were changed.
    QCOMPARE(s.LibrarySource, "smb");
    QCOMPARE(s.SortOrder, 3);
    QCOMPARE(s.ViewMode, "grid");
    QVERIFY(s.CheckForUpdates);
    QVERIFY(!s.isLibraryConfigured());
  }

  // Only a missing file is a first start. One that is there but is not settings is moved
  // aside whole, never over one set aside before, and the defaults are used.
  void aFileThatIsNotSettingsIsMovedAsideWhole_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("earlier");  // files set aside before
    QTest::newRow("cut short") << QByteArray(R"({"KoboIps": ["10.0.0.5"], "Passwords": {)") << 0;
    QTest::newRow("not JSON") << QByteArray("KoboIps=10.0.0.5") << 0;
    QTest::newRow("an array") << QByteArray(R"([{"BrowseMode": 2}])") << 0;
    QTest::newRow("empty") << QByteArray("") << 0;
    QTest::newRow("one set aside before") << QByteArray("{\"Kobo") << 1;
    QTest::newRow("two set aside before") << QByteArray("{\"Kobo") << 2;
  }
  void aFileThatIsNotSettingsIsMovedAsideWhole() {
    QFETCH(QByteArray, text);
    QFETCH(int, earlier);
    QByteArrayList kept;
    // Each round writes a broken file and reads it, which moves it aside, so the later steps meet
    // names that are already in use.
    for (int i = 0; i < earlier; ++i) {
      kept.append("earlier " + QByteArray::number(i));
      writeSettingsFile(kept.last());
      QVERIFY(readSettings().setAside);
    }
    writeSettingsFile(text);
    const LoadedSettings loaded = readSettings();
    QVERIFY(loaded.settings == AppSettings{});
    QVERIFY(loaded.setAside);
    QCOMPARE(loaded.setAside->path, settingsFilePath());
    QVERIFY(!loaded.setAside->reason.isEmpty());
    QVERIFY2(loaded.setAside->movedTo.startsWith(settingsFilePath() + ".broken"), qPrintable(loaded.setAside->movedTo));
    // After the move the place is free, so the next read is like a first start.
    QVERIFY(!QFile::exists(settingsFilePath()));
    kept.append(text);
    QByteArrayList found;
    const QDir folder(QFileInfo(settingsFilePath()).absolutePath());
    for (const QString& name : folder.entryList({"settings.json.broken*"}, QDir::Files, QDir::Time | QDir::Reversed)) {
      QFile f(folder.filePath(name));
      QVERIFY(f.open(QIODevice::ReadOnly));
      found.append(f.readAll());
    }
    // Which name holds which content does not matter here, so both lists are sorted. Equal lists
    // prove that each earlier file is still there with its content, and that none was added.
    std::sort(kept.begin(), kept.end());
    std::sort(found.begin(), found.end());
    QCOMPARE(found, kept);
  }

  void aMissingFileIsAFirstStart() {
    const LoadedSettings loaded = readSettings();
    QVERIFY(loaded.settings == AppSettings{});
    QVERIFY(!loaded.setAside);
    // Reading alone must not create the folder.
    QVERIFY(!QFileInfo::exists(QFileInfo(settingsFilePath()).absolutePath()));
  }

  // A folder where the file should be is not moved: the defaults are used, and it is said.
  void aFolderInPlaceOfTheFileIsLeftWhereItIs() {
    // mkpath makes settings.json itself a folder with another one inside, so it is there but
    // cannot be read as a file.
    QVERIFY(QDir().mkpath(settingsFilePath() + "/inside"));
    const LoadedSettings loaded = readSettings();
    QVERIFY(loaded.settings == AppSettings{});
    QVERIFY(loaded.setAside);
    QVERIFY(loaded.setAside->movedTo.isEmpty());
    QVERIFY(!loaded.setAside->moveError.isEmpty());
    QVERIFY(QFileInfo::exists(settingsFilePath() + "/inside"));
  }

  // A file that is not settings and cannot be moved aside (a read-only folder) stays as it is:
  // the defaults are used, and a save writes nothing, saying why.
  void aFileThatCannotBeMovedAsideIsNotWrittenOver() {
    writeSettingsFile("{\"KoboIps");
    // Without write access to the folder the file cannot be renamed. Where the folder could not be
    // made read-only, the case is skipped, as the move would then succeed.
    ReadOnlyFolder locked(QFileInfo(settingsFilePath()).absolutePath().toStdString());
    if (!locked.made) QSKIP("needs the lab's root");
    const LoadedSettings loaded = readSettings();
    QVERIFY(loaded.settings == AppSettings{});
    QVERIFY(loaded.setAside && loaded.setAside->movedTo.isEmpty());
    QVERIFY(!loaded.setAside->moveError.isEmpty());
    // A save meets the same unreadable file and has to move it aside before writing. As that fails
    // again, it must give up and leave the old bytes in place.
    const SettingsSave saved = writeSettings(everyFieldSet(), SettingsKeys::all());
    QVERIFY2(saved.error.contains("could not be moved aside"), qPrintable(saved.error));
    QCOMPARE(settingsFileBytes(), QByteArray("{\"KoboIps"));
  }

  // A save never writes over a file that is not settings: it is moved aside first.
  void aSaveMovesAFileThatIsNotSettingsAsideFirst() {
    writeSettingsFile(R"({"KoboIps": ["10.0.0.5"],)");
    QVERIFY(saveSettings(everyFieldSet()));
    QVERIFY(loadSettings() == everyFieldSet());
    // The first file set aside gets the plain ending .broken.
    QFile aside(settingsFilePath() + ".broken");
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QCOMPARE(aside.readAll(), QByteArray(R"({"KoboIps": ["10.0.0.5"],)"));
  }

  void readsEachKeyByItsRule_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("expected");
    // Numbers outside the range go to its nearest end, 9 to 3 and -1 to 0, while values of a wrong
    // kind give the default.
    QTest::newRow("BrowseMode above the range") << QByteArray(R"({"BrowseMode":9})") << "BrowseMode" << QVariant(3);
    QTest::newRow("BrowseMode below the range") << QByteArray(R"({"BrowseMode":-1})") << "BrowseMode" << QVariant(0);
    QTest::newRow("BrowseMode written as 2.0") << QByteArray(R"({"BrowseMode":2.0})") << "BrowseMode" << QVariant(2);
    // 4294967297 is 2^32 + 1, and cutting it to 32 bits would give 1, a valid mode. The default 0
    // shows that the range of int is checked before the conversion.
    QTest::newRow("BrowseMode outside int") << QByteArray(R"({"BrowseMode":4294967297})") << "BrowseMode"
                                            << QVariant(0);
    QTest::newRow("BrowseMode 1e300") << QByteArray(R"({"BrowseMode":1e300})") << "BrowseMode" << QVariant(0);
    // 9.3e18 is above 2^63, about 9.22e18, so it does not fit a 64-bit integer either; the port
    // falls back to 445.
    QTest::newRow("Port 9.3e18") << QByteArray(R"({"SmbServers":[{"Port":9.3e18}]})") << "first port"
                                 << QVariant(445);
    QTest::newRow("SortOrder above the range") << QByteArray(R"({"SortOrder":7})") << "SortOrder" << QVariant(4);
    // Unlike 2.0, a number with a real fraction is no whole number: it gives the default 3 and is
    // not cut to 2.
    QTest::newRow("SortOrder with a fraction") << QByteArray(R"({"SortOrder":2.5})") << "SortOrder" << QVariant(3);
    QTest::newRow("SortOrder as a string") << QByteArray(R"({"SortOrder":"2"})") << "SortOrder" << QVariant(3);
    QTest::newRow("SortOrder null") << QByteArray(R"({"SortOrder":null})") << "SortOrder" << QVariant(3);
    // Stored as it is, so code that uses the theme has to expect numbers it does not know.
    QTest::newRow("ThemePreference not range-checked") << QByteArray(R"({"ThemePreference":5})")
                                                       << "ThemePreference" << QVariant(5);
    // The comparison minds capitals: anything but the exact word list gives grid.
    QTest::newRow("ViewMode capitalised") << QByteArray(R"({"ViewMode":"List"})") << "ViewMode"
                                          << QVariant("grid");
    QTest::newRow("ViewMode list") << QByteArray(R"({"ViewMode":"list"})") << "ViewMode" << QVariant("list");
    QTest::newRow("ViewMode a number") << QByteArray(R"({"ViewMode":1})") << "ViewMode" << QVariant("grid");
    // An empty string is still a string and is kept. The default is for values of another type.
    QTest::newRow("LibrarySource empty stays empty") << QByteArray(R"({"LibrarySource":""})") << "LibrarySource"
                                                     << QVariant("");
    QTest::newRow("LibrarySource a number") << QByteArray(R"({"LibrarySource":1})") << "LibrarySource"
                                            << QVariant("smb");
    // Only true and false count as booleans. The number 0 gives the default, which is true here,
    // and 1 below gives the default false.
    QTest::newRow("CheckForUpdates the number 0") << QByteArray(R"({"CheckForUpdates":0})") << "CheckForUpdates"
                                                  << QVariant(true);
    QTest::newRow("CheckForUpdates false") << QByteArray(R"({"CheckForUpdates":false})") << "CheckForUpdates"
                                           << QVariant(false);
    QTest::newRow("DiagLogging the number 1") << QByteArray(R"({"DiagLogging":1})") << "DiagLogging"
                                              << QVariant(false);
    QTest::newRow("KoboHandoffPromptDone true") << QByteArray(R"({"KoboHandoffPromptDone":true})")
                                                << "KoboHandoffPromptDone" << QVariant(true);
    QTest::newRow("WindowGeometry a number") << QByteArray(R"({"WindowGeometry":12})") << "WindowGeometry"
                                             << QVariant(QByteArray());
    // Without the * and the line break the text is AAEC/w==. AAEC decodes to 00 01 02 and /w== to
    // ff, so characters outside the Base64 alphabet do not cost the value.
    QTest::newRow("WindowGeometry skips foreign characters")
        << QByteArray(R"({"WindowGeometry":"AA*EC\n/w=="})") << "WindowGeometry"
        << QVariant(QByteArray::fromHex("000102ff"));
    QTest::newRow("SmbServers a number") << QByteArray(R"({"SmbServers":3})") << "server count" << QVariant(0);
    // Every element of the list gives a server, also one that is no object; it then has the
    // default values, as the next row shows for the port.
    QTest::newRow("SmbServers a number and an empty object")
        << QByteArray(R"({"SmbServers":[7,{}]})") << "server count" << QVariant(2);
    QTest::newRow("server that is not an object has port 445")
        << QByteArray(R"({"SmbServers":[7]})") << "first port" << QVariant(445);
    QTest::newRow("Port as a string") << QByteArray(R"({"SmbServers":[{"Port":"139"}]})") << "first port"
                                      << QVariant(445);
    QTest::newRow("Port 139") << QByteArray(R"({"SmbServers":[{"Port":139}]})") << "first port" << QVariant(139);
    // Shares follow the same rule: the number, the empty object and the named share make three. An
    // object in place of the array makes none.
    QTest::newRow("Shares elements read one by one")
        << QByteArray(R"({"SmbServers":[{"Shares":[1,{},{"Name":"x"}]}]})") << "first share count" << QVariant(3);
    QTest::newRow("Shares an object") << QByteArray(R"({"SmbServers":[{"Shares":{"Name":"x"}}]})")
                                      << "first share count" << QVariant(0);
    // Here elements are dropped: those that are no text and those that are blank. " b " keeps its
    // blanks, since trimming serves only to decide whether anything is there.
    QTest::newRow("KoboIps keeps only addresses, as written")
        << QByteArray(R"({"KoboIps":["a",3," b ",1e300,null,"","  ",{},["c"],true]})") << "KoboIps"
        << QVariant(QStringList{"a", " b "});
  }
  void readsEachKeyByItsRule() {
    QFETCH(QByteArray, text);
    QFETCH(QString, field);
    QFETCH(QVariant, expected);
    writeSettingsFile(text);
    // The leading :: reaches the helper function, which the fetched variable of the same name
    // hides.
    QCOMPARE(::field(loadSettings(), field), expected);
  }

  // The wrong type in BrowseMode gives its default 0, and the three keys after it are still read.
  void oneBadValueCostsOnlyItsField() {
    writeSettingsFile(R"({"BrowseMode":"x","SortOrder":1,"ViewMode":"list","LocalLibraryDir":"/b"})");
    const AppSettings s = loadSettings();
    QCOMPARE(s.BrowseMode, 0);
    QCOMPARE(s.SortOrder, 1);
    QCOMPARE(s.ViewMode, "list");
    QCOMPARE(s.LocalLibraryDir, "/b");
  }

  void libraryIsConfigured_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QStringList>("hosts");
    QTest::addColumn<bool>("configured");
    QTest::newRow("local folder") << "local" << "/books" << QStringList{} << true;
    QTest::newRow("local folder of blanks") << "local" << "   " << QStringList{} << false;
    // Only the exact word local selects the folder. Any other source needs a server, so the folder
    // given here does not count.
    QTest::newRow("Local means SMB") << "Local" << "/books" << QStringList{} << false;
    QTest::newRow("Local with a server") << "Local" << "" << QStringList{"nas"} << true;
    QTest::newRow("host with blanks around") << "smb" << "" << QStringList{" nas "} << true;
    // The first server alone decides, so a usable one in second place does not help.
    QTest::newRow("host of blanks") << "smb" << "" << QStringList{"  ", "nas"} << false;
    QTest::newRow("no server") << "" << "/books" << QStringList{} << false;
  }
  void libraryIsConfigured() {
    QFETCH(QString, source);
    QFETCH(QString, dir);
    QFETCH(QStringList, hosts);
    QFETCH(bool, configured);
    AppSettings s;
    s.LibrarySource = source;
    s.LocalLibraryDir = dir;
    for (const QString& host : hosts) {
      SmbServer server;
      server.Host = host;
      s.SmbServers.append(server);
    }
    QCOMPARE(s.isLibraryConfigured(), configured);
    // firstSmbServer looks only at whether there is a server; a blank host still gives a pointer.
    // With an empty list it is null, so callers have to check.
    QCOMPARE(s.firstSmbServer() != nullptr, !hosts.isEmpty());
  }

  void smbPasswordsAreKeyedByTheHostAsStored() {
    AppSettings s;
    s.setSmbPassword(" nas ", "p1");
    QCOMPARE(s.smbPasswordFor(" nas "), "p1");
    // The lookup does not trim, so "nas" and " nas " are two different servers.
    QCOMPARE(s.smbPasswordFor("nas"), "");
    s.setSmbPassword("", "p2");
    QCOMPARE(s.smbPasswordFor(""), "p2");
    // Setting an empty password removes the entry, so the map holds no empty one.
    s.setSmbPassword(" nas ", "");
    QVERIFY(!s.Passwords.contains(" nas "));
    // The map is JSON, so a value of another type can come in from the file; it reads as no
    // password.
    s.Passwords.insert("n", 5);
    QCOMPARE(s.smbPasswordFor("n"), "");
  }

  void koboPasswordsAreKeyedByTheTrimmedAddress() {
    AppSettings s;
    // The address is trimmed but the password is not, since blanks can be part of it. This differs
    // from SMB, where the host is left alone.
    s.setKoboPassword(" 10.0.0.5 ", " pw ");
    QCOMPARE(s.KoboPasswords.keys(), QStringList{"10.0.0.5"});
    QCOMPARE(s.koboPasswordFor("10.0.0.5  "), " pw ");
    // A blank address is ignored, so the count stays at one and no entry with an empty key
    // appears.
    s.setKoboPassword("   ", "x");
    QCOMPARE(s.KoboPasswords.size(), 1);
    s.setKoboPassword("10.0.0.5", "");
    QVERIFY(s.KoboPasswords.isEmpty());
  }

  void renameKoboIp_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QStringList>("ips");
    QTest::addColumn<QString>("active");
    QTest::addColumn<QJsonObject>("passwords");
    const QJsonObject unchanged{{"a", "pa"}, {"b", "pb"}};
    // Before each row: KoboIps [a, b], KoboIp a, passwords a=pa and b=pb.
    QTest::newRow("moves the entry, its password and the active address")
        << " a " << " c " << QStringList{"c", "b"} << "c" << QJsonObject{{"b", "pb"}, {"c", "pa"}};
    QTest::newRow("old address not listed changes nothing") << "x" << "c" << QStringList{"a", "b"} << "a"
                                                            << unchanged;
    // Both addresses are trimmed before they are compared, so " a" is the old address again.
    QTest::newRow("equal addresses change nothing") << "a" << " a" << QStringList{"a", "b"} << "a" << unchanged;
    QTest::newRow("empty new address changes nothing") << "a" << " " << QStringList{"a", "b"} << "a" << unchanged;
    // The entry takes the new name in its place, which leaves b twice in the list. The password
    // moves along and replaces the one b had: pa and not pb.
    QTest::newRow("onto a known address replaces its password")
        << "a" << "b" << QStringList{"b", "b"} << "b" << QJsonObject{{"b", "pa"}};
  }
  void renameKoboIp() {
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QStringList, ips);
    QFETCH(QString, active);
    QFETCH(QJsonObject, passwords);
    AppSettings s;
    s.KoboIps = {"a", "b"};
    s.KoboIp = "a";
    s.setKoboPassword("a", "pa");
    s.setKoboPassword("b", "pb");
    s.renameKoboIp(from, to);
    QCOMPARE(s.KoboIps, ips);
    QCOMPARE(s.KoboIp, active);
    QCOMPARE(s.KoboPasswords, passwords);
  }

  void renameDropsAnEmptyPasswordAndKeepsTheNewOne() {
    AppSettings s;
    s.KoboIps = {"a"};
    // Put in directly, because setKoboPassword would remove the entry when given an empty
    // password.
    s.KoboPasswords.insert("a", "");
    s.setKoboPassword("b", "pb");
    s.renameKoboIp("a", "b");
    QCOMPARE(s.KoboIps, QStringList{"b"});
    // An empty password does not overwrite the one already stored for the new address, unlike the
    // filled one in the table above.
    QCOMPARE(s.koboPasswordFor("b"), "pb");
    QVERIFY(!s.KoboPasswords.contains("a"));
  }

  void roundTripKeepsEveryField() {
    const AppSettings saved = everyFieldSet();
    QVERIFY(saveSettings(saved));
    QVERIFY(loadSettings() == saved);

    // The layout counts too: four blanks of indent, one key per line and a line break at the end.
    const QByteArray text = settingsFileBytes();
    QVERIFY(text.endsWith("}\n"));
    QVERIFY(text.contains("\n    \"BrowseMode\": 3,\n"));
    // One key for each stored field. A new setting raises this number, and with it the list in the
    // next case.
    QCOMPARE(settingsFileObject().size(), 15);
  }

  void defaultsAreWrittenWhole() {
    QVERIFY(saveSettings(AppSettings{}));
    const QJsonObject o = settingsFileObject();
    // QJsonObject keeps its keys sorted, so the list is in alphabetical order whatever the order
    // of writing.
    QCOMPARE(o.keys(), (QStringList{"BrowseMode", "CheckForUpdates", "DiagLogging", "KoboHandoffPromptDone", "KoboIp",
                                    "KoboIps", "KoboPasswords", "LibrarySource", "LocalLibraryDir", "Passwords",
                                    "SmbServers", "SortOrder", "ThemePreference", "ViewMode", "WindowGeometry"}));
    QVERIFY(loadSettings() == AppSettings{});
  }

  void noPasswordInClearInTheFile() {
    // Passwords in clear are accepted when read. The save then has to protect all of them, not
    // just the one set in this run.
    writeSettingsFile(R"({"Passwords":{"nas":"clear-smb-secret"},"KoboPasswords":{"k":"clear-kobo-secret"}})");
    AppSettings s = loadSettings();
    QCOMPARE(s.smbPasswordFor("nas"), "clear-smb-secret");
    QCOMPARE(s.koboPasswordFor("k"), "clear-kobo-secret");
    s.setSmbPassword("nas2", "fresh-smb-secret-é");
    QVERIFY(saveSettings(s));

    const QByteArray text = settingsFileBytes();
    // The search runs over the raw bytes of the file. The last secret is given without its é, so a
    // different spelling of that letter could not hide a match.
    for (const char* secret : {"clear-smb-secret", "clear-kobo-secret", "fresh-smb-secret"})
      QVERIFY2(!text.contains(secret), secret);
    for (const QJsonObject& map : {settingsFileObject()["Passwords"].toObject(),
                                   settingsFileObject()["KoboPasswords"].toObject()}) {
      for (const QJsonValue& v : map) QVERIFY(isProtectedPassword(v.toString()));
    }

    // With the remembered keys gone, the next load must get the key from where it is stored, as a
    // new process would.
    forgetPasswordKeys();
    const AppSettings again = loadSettings();
    QCOMPARE(again.smbPasswordFor("nas"), "clear-smb-secret");
    QCOMPARE(again.smbPasswordFor("nas2"), "fresh-smb-secret-é");
    QCOMPARE(again.koboPasswordFor("k"), "clear-kobo-secret");
  }

  // Only texts are passwords to protect; the number 5 must come back as a number.
  void valuesThatAreNotTextStayAsTheyAre() {
    writeSettingsFile(R"({"Passwords":{"n":5}})");
    QVERIFY(saveSettings(loadSettings()));
    QCOMPARE(settingsFileObject()["Passwords"].toObject()["n"], QJsonValue(5));
  }

  void unreadableProtectedValueIsKeptAndWrittenBack() {
    const QString foreign = foreignProtectedValue();
    const QString foreignKobo = foreignProtectedValue();
    // The file mixes an entry this user's key cannot open with one in clear, so one failure must
    // not cost its neighbour.
    writeSettingsFile(QJsonDocument(QJsonObject{{"Passwords", QJsonObject{{"nas", foreign}, {"other", "clear"}}},
                                                {"KoboPasswords", QJsonObject{{"10.0.0.5", foreignKobo}}},
                                                {"KoboIps", QJsonArray{"10.0.0.5"}}})
                          .toJson());
    AppSettings s = loadSettings();
    QCOMPARE(s.smbPasswordFor("nas"), "");
    QCOMPARE(s.koboPasswordFor("10.0.0.5"), "");
    QCOMPARE(s.smbPasswordFor("other"), "clear");
    // The unreadable value still has to follow its address, although the program can only show it
    // as an empty password.
    s.renameKoboIp("10.0.0.5", "10.0.0.6");
    s.ThemePreference = 1;
    QVERIFY(saveSettings(s));

    // The stored text is the same to the letter, so whoever has the right key can still open it.
    QCOMPARE(settingsFileObject()["Passwords"].toObject()["nas"].toString(), foreign);
    QCOMPARE(settingsFileObject()["KoboPasswords"].toObject(), (QJsonObject{{"10.0.0.6", foreignKobo}}));

    // A new password for the same key replaces the kept value.
    s = loadSettings();
    s.setSmbPassword("nas", "new-one");
    QVERIFY(saveSettings(s));
    // The value kept from the file must give way to the new password, or the user could never
    // replace one that cannot be read.
    QVERIFY(settingsFileObject()["Passwords"].toObject()["nas"].toString() != foreign);
    forgetPasswordKeys();
    QCOMPARE(loadSettings().smbPasswordFor("nas"), "new-one");
  }

  // Two processes over one file. Each read it at its start; the other one then saved a device,
  // passwords and a theme. A save of this one changes only what it is about: the rest stays as
  // the other wrote it, stored passwords to the byte, though this process encrypts anew.
  void aSaveChangesOnlyWhatItIsAbout_data() {
    QTest::addColumn<SettingsKeys>("keys");
    QTest::addColumn<QStringList>("changed");  // the keys of the file the save rewrites
    QTest::newRow("the geometry") << SettingsKeys::of({SettingsKey::WindowGeometry}) << QStringList{"WindowGeometry"};
    QTest::newRow("the view state") << SettingsKeys::of({SettingsKey::BrowseMode, SettingsKey::SortOrder,
                                                         SettingsKey::ViewMode})
                                    << QStringList{"BrowseMode", "SortOrder", "ViewMode"};
    QTest::newRow("the prompt flag") << SettingsKeys::of({SettingsKey::KoboHandoffPromptDone})
                                     << QStringList{"KoboHandoffPromptDone"};
    // Passwords are named one by one, not as a whole map, so a save can rewrite nas and leave the
    // other entries alone. In the file the change still shows under the key Passwords.
    SettingsKeys dialog = SettingsKeys::of({SettingsKey::DiagLogging});
    dialog.smbPasswords = {"nas"};
    QTest::newRow("the dialog: a password and a box") << dialog << QStringList{"DiagLogging", "Passwords"};
  }
  void aSaveChangesOnlyWhatItIsAbout() {
    QFETCH(SettingsKeys, keys);
    QFETCH(QStringList, changed);
    AppSettings base;
    base.SmbServers = {serverAt("nas")};
    base.setSmbPassword("nas", "first");
    base.KoboIps = {"10.0.0.5"};
    base.setKoboPassword("10.0.0.5", "kobo-first");
    QVERIFY(saveSettings(base));
    // one takes its copy here, before the other save, so its device list, passwords and theme are
    // out of date when it writes.
    AppSettings one = loadSettings();

    // Forgetting the keys between the steps makes each side act like a process of its own.
    forgetPasswordKeys();
    AppSettings two = loadSettings();
    two.KoboIps.append("10.0.0.9");
    two.setKoboPassword("10.0.0.9", "two's");
    two.setSmbPassword("nas2", "two's smb");
    two.ThemePreference = 2;
    QVERIFY(saveSettings(two));
    const QJsonObject written = settingsFileObject();

    forgetPasswordKeys();
    // one changes all of these in every row, but each row names only some. The others must not
    // reach the file, which the comparison with written proves.
    one.WindowGeometry = "one's geometry";
    one.BrowseMode = 2;
    one.SortOrder = 1;
    one.ViewMode = "list";
    one.KoboHandoffPromptDone = true;
    one.DiagLogging = true;
    one.setSmbPassword("nas", "one's new");
    QVERIFY(writeSettings(one, keys).ok());

    const QJsonObject now = settingsFileObject();
    // A save of a few keys still leaves a complete file.
    QCOMPARE(now.size(), 15);
    for (const QString& key : now.keys()) {
      // Compares the stored JSON, protected texts included. Passwords that were decrypted and
      // encrypted again would differ here even if they read the same.
      if (!changed.contains(key)) QVERIFY2(now[key] == written[key], qPrintable(key));
    }
    forgetPasswordKeys();
    const AppSettings read = loadSettings();
    QCOMPARE(read.KoboIps, (QStringList{"10.0.0.5", "10.0.0.9"}));
    QCOMPARE(read.koboPasswordFor("10.0.0.9"), QStringLiteral("two's"));
    QCOMPARE(read.smbPasswordFor("nas2"), QStringLiteral("two's smb"));
    QCOMPARE(read.ThemePreference, 2);
    for (const QString& key : changed) {
      if (key == "Passwords") {
        // Within the changed map, the entry that was not named must keep its stored text, while
        // nas holds the new password.
        QCOMPARE(now[key].toObject()["nas2"], written[key].toObject()["nas2"]);
        QCOMPARE(read.smbPasswordFor("nas"), QStringLiteral("one's new"));
      } else {
        QCOMPARE(::field(read, key), ::field(one, key));
      }
    }
  }

  // The settings dialog's changes are what differs from the settings it opened on: keys, and
  // single password entries, also one this process could not read and kept as it was.
  void theChangesBetweenTwoRecords() {
    const QString foreign = foreignProtectedValue();
    writeSettingsFile(QJsonDocument(QJsonObject{{"Passwords", QJsonObject{{"far", foreign}, {"nas", "a"}}},
                                                {"KoboPasswords", QJsonObject{{"10.0.0.5", "k"}}},
                                                {"KoboIps", QJsonArray{"10.0.0.5"}}})
                          .toJson());
    const AppSettings before = loadSettings();
    QVERIFY(SettingsKeys::changedBetween(before, before).isEmpty());
    AppSettings after = before;
    after.ThemePreference = 1;
    after.setSmbPassword("nas", "b");
    // This entry reads as an empty password before and after, as it could not be opened. Removing
    // it must still count as a change, or the old value would stay in the file.
    after.setSmbPassword("far", "");
    // One rename touches the list and two password entries, the old address and the new. KoboIp
    // was not set to the old address and so does not appear among the changes.
    after.renameKoboIp("10.0.0.5", "10.0.0.6");
    const SettingsKeys changed = SettingsKeys::changedBetween(before, after);
    QCOMPARE(changed.whole, SettingsKeys::of({SettingsKey::KoboIps, SettingsKey::ThemePreference}).whole);
    QCOMPARE(changed.smbPasswords, (QSet<QString>{"far", "nas"}));
    QCOMPARE(changed.koboPasswords, (QSet<QString>{"10.0.0.5", "10.0.0.6"}));
    QCOMPARE(changed.names(), QStringLiteral("KoboIps, ThemePreference, Passwords, KoboPasswords"));

    AppSettings elsewhere = before;
    elsewhere.BrowseMode = 2;
    // Copies the named changes onto a record with a change of its own. BrowseMode differs there
    // but is not among the changes, so its 2 has to remain.
    changed.copy(after, elsewhere);
    AppSettings expected = after;
    expected.BrowseMode = 2;
    QVERIFY(elsewhere == expected);
  }

  void interruptedSaveLeavesTheOldFileWhole() {
    QVERIFY(saveSettings(everyFieldSet()));
    const QByteArray before = settingsFileBytes();

    // A disk that fills up in the middle of the write.
    rlimit old{};
    QVERIFY(getrlimit(RLIMIT_FSIZE, &old) == 0);
    // Going over the file size limit sends SIGXFSZ, which ends the process by default. Ignored, it
    // lets the write fail with EFBIG, which the code under test can report.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = old;
    // Only the soft limit is lowered, so the process may raise it again. 100 bytes are far too few
    // for a record with a 5000-character folder name.
    tiny.rlim_cur = 100;
    QVERIFY(setrlimit(RLIMIT_FSIZE, &tiny) == 0);
    AppSettings changed = everyFieldSet();
    changed.LocalLibraryDir = QString(5000, 'x');
    const SettingsSave saved = writeSettings(changed, SettingsKeys::all());
    // Put back before the checks: a failed check returns at once, and the limit would then hit
    // whatever files the rest of the run writes.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    // The file and the system's reason are named.
    QVERIFY2(saved.error.contains(settingsFilePath() + ": ") && saved.error.contains(qt_error_string(EFBIG)),
             qPrintable(saved.error));
    // The old content is complete and, as the next check shows, no partly written file is left
    // listed beside it.
    QCOMPARE(settingsFileBytes(), before);
    QCOMPARE(QDir(QFileInfo(settingsFilePath()).absolutePath()).entryList(QDir::Files), QStringList{"settings.json"});
  }

  void unwritableFolderFailsTheSave() {
    const QString folder = QFileInfo(settingsFilePath()).absolutePath();
    QDir().mkpath(QFileInfo(folder).absolutePath());
    // With a plain file at that path the folder cannot be created, which fails the save for any
    // user, also one that ignores permissions.
    QFile blocker(folder);  // a file where the folder should be
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QVERIFY(!saveSettings(everyFieldSet()));
  }

  void keyringHoldsTheKey() {
    if (!withKeyring()) QSKIP("needs the keyring");
    AppSettings s;
    s.setSmbPassword("nas", "in-the-keyring");
    QVERIFY(saveSettings(s));
    // No key file may appear when the keyring works; the reload below then shows that the key
    // really came from there.
    QVERIFY(!QFile::exists(passwordKeyFilePath()));
    forgetPasswordKeys();
    QCOMPARE(loadSettings().smbPasswordFor("nas"), "in-the-keyring");
  }

  void keyringThatLostItsKeyIsNotGivenANewOne() {
    if (!withKeyring()) QSKIP("needs the keyring");
    AppSettings s;
    s.setSmbPassword("nas", "made-with-the-lost-key");
    QVERIFY(saveSettings(s));
    // Kept to prove later that the entry was not touched, though its key is gone.
    const QString stored = settingsFileObject()["Passwords"].toObject()["nas"].toString();
    QCOMPARE(keyringJob(new QKeychain::DeletePasswordJob(kKeyringService)), QKeychain::NoError);

    // As after an unlock prompt that was dismissed: the keyring answers "no such entry".
    forgetPasswordKeys();
    AppSettings later = loadSettings();
    QCOMPARE(later.smbPasswordFor("nas"), "");
    // A new password has to be protected with some key. The checks below show which: one in a
    // file, while the keyring still answers that it has no entry.
    later.setKoboPassword("10.0.0.5", "made-later");
    QVERIFY(saveSettings(later));
    // A new key in the keyring would take the place of the one that may only be hidden, and the
    // older passwords would then be lost for good.
    QCOMPARE(keyringJob(new QKeychain::ReadPasswordJob(kKeyringService)), QKeychain::EntryNotFound);
    QVERIFY(QFile::exists(passwordKeyFilePath()));
    QCOMPARE(settingsFileObject()["Passwords"].toObject()["nas"].toString(), stored);
    forgetPasswordKeys();
    QCOMPARE(loadSettings().koboPasswordFor("10.0.0.5"), "made-later");
  }

  void lockedKeyringKeepsTheProtectedValues() {
    if (!withKeyring()) QSKIP("needs the keyring");
    AppSettings s;
    s.setSmbPassword("nas", "before-the-lock");
    QVERIFY(saveSettings(s));
    const QString stored = settingsFileObject()["Passwords"].toObject()["nas"].toString();

    // Locks the login collection through the session bus; execute waits for the command and
    // returns its exit code.
    QCOMPARE(QProcess::execute("dbus-send", {"--session", "--dest=org.freedesktop.secrets", "--type=method_call",
                                             "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                             "array:objpath:/org/freedesktop/secrets/collection/login"}),
             0);
    forgetPasswordKeys();  // the next start finds the keyring locked
    AppSettings locked = loadSettings();
    QCOMPARE(locked.smbPasswordFor("nas"), "");
    // Saving while locked must do both: keep the entry it cannot read and protect the new one.
    locked.setKoboPassword("10.0.0.5", "set-while-locked");
    QVERIFY(saveSettings(locked));
    QCOMPARE(settingsFileObject()["Passwords"].toObject()["nas"].toString(), stored);
    QVERIFY(!settingsFileBytes().contains("set-while-locked"));

    // The start after that finds it unlocked again: nothing was lost. (A new process: this
    // one's secret service session died with the daemon it replaces.)
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The daemon needs the home that holds the keyring, not the temporary one of this case. The
    // changes are made to a copy of the environment, so the test and the probe keep theirs.
    const QString keyringHome = qEnvironmentVariable("SHELVIX_TEST_KEYRING_HOME");
    env.insert("HOME", keyringHome);
    env.insert("XDG_DATA_HOME", keyringHome + "/.local/share");
    QProcess daemon;
    daemon.setProcessEnvironment(env);
    // With --daemonize the started process ends once the daemon runs in the background, which is
    // why waitForFinished can return.
    daemon.start("gnome-keyring-daemon", {"--replace", "--unlock", "--components=secrets", "--daemonize"});
    QVERIFY(daemon.waitForStarted());
    // The password goes in through standard input, and closing the channel tells the daemon that
    // it is complete.
    daemon.write(qgetenv("SHELVIX_TEST_KEYRING_PASSWORD"));
    daemon.closeWriteChannel();
    QVERIFY(daemon.waitForFinished());
    QProcess probe;
    probe.start(SETTINGS_PROBE, {});
    QVERIFY(probe.waitForFinished());
    // Both passwords are readable in one start, though one was protected before the lock and the
    // other during it.
    QCOMPARE(QJsonDocument::fromJson(probe.readAllStandardOutput()).object(),
             (QJsonObject{{"Passwords", QJsonObject{{"nas", "before-the-lock"}}},
                          {"KoboPasswords", QJsonObject{{"10.0.0.5", "set-while-locked"}}}}));
  }

  void withoutSecretStoreTheKeyIsAPrivateFile() {
    if (withKeyring()) QSKIP("needs a session without a secret store");
    AppSettings s;
    s.setKoboPassword("10.0.0.5", "in-the-key-file");
    QVERIFY(saveSettings(s));
    struct stat st{};
    // lstat describes the entry itself and does not follow a link, so S_ISREG also proves that the
    // key is not behind one.
    QVERIFY(lstat(QFile::encodeName(passwordKeyFilePath()).constData(), &st) == 0);
    QVERIFY(S_ISREG(st.st_mode));
    // The mask leaves the permission bits: the owner may read and write, nobody else has access.
    // The key is 32 bytes long.
    QCOMPARE(st.st_mode & 0777, 0600u);
    QCOMPARE(st.st_size, 32);
    forgetPasswordKeys();
    QCOMPARE(loadSettings().koboPasswordFor("10.0.0.5"), "in-the-key-file");
  }

  void plantedLinkAtTheKeyFileIsNotFollowed() {
    if (withKeyring()) QSKIP("needs a session without a secret store");
    const QString planted = QString::fromStdString(home->path().string()) + "/planted.key";
    QFile key(planted);
    QVERIFY(key.open(QIODevice::WriteOnly));
    // The content has the length of a real key, so its size gives no reason to refuse it; what is
    // wrong is the link.
    key.write(QByteArray(32, 'k'));
    key.close();
    QDir().mkpath(QFileInfo(passwordKeyFilePath()).absolutePath());
    QVERIFY(QFile::link(planted, passwordKeyFilePath()));

    AppSettings s;
    s.setSmbPassword("nas", "never-under-a-planted-key");
    // With no key to use, the save has to fail as a whole. Writing the other settings without the
    // password, or the password in clear, would both create the file checked below.
    QVERIFY(!saveSettings(s));
    QVERIFY(!QFile::exists(settingsFilePath()));
    // The target keeps its 32 bytes, so nothing was added or cut through the link.
    QCOMPARE(QFileInfo(planted).size(), 32);
  }
};

// QtKeychain's jobs and QSignalSpy::wait need an event loop, which the QCoreApplication made here
// provides without a display.
QTEST_GUILESS_MAIN(SettingsTest)
#include "settings_test.moc"
