// The settings dialog over the real core: the form and the working copy, the Kobo rows, and
// the library and device tests against a generated folder, the lab's Samba share and the fake
// Kobo.
#include <algorithm>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <QThreadPool>

#include "calibre_fixture.h"
#include "kobo_lab.h"
#include "lab_env.h"
#include "modal_catcher.h"
#include "password_vault.h"
#include "plain_text_check.h"
#include "screenshots.h"
#include "settings_dialog.h"
#include "store_testing.h"
#include "temp_dir.h"
#include "theme.h"
#include "window_testing.h"

using namespace shelvix::testing;

namespace {

// A server with nothing set but its host.
SmbServer serverAt(const QString& host) {
  SmbServer server;
  server.Host = host;
  return server;
}

QString str(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

// The row widget of one device: the rebuilt rows' widgets only (the old ones wait for deletion).
template <class T>
T* rowWidget(QObject* dialog, const char* name, const QString& ip, int nth = 0) {
  // A rebuilt row's old widgets are deleted by a posted event, which would wait for the event
  // loop. Sending those events now keeps findChildren() from returning the old row beside the new
  // one.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (T* w : dialog->findChildren<T*>(QString::fromLatin1(name))) {
    // The countdown runs only for widgets of this address, since && stops at the first false
    // operand. With nth = 1 the first match is passed over and the second returned.
    if (w->property("koboRowIp").toString() == ip && nth-- == 0) return w;
  }
  // Null when the address has no such row. Callers may rely on this to look for a widget outside
  // the rows instead.
  return nullptr;
}

int rowCount(QObject* dialog) {
  // Sends the pending deletions first, as above, or the rows of an earlier build would be counted
  // too.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return int(dialog->findChildren<QLineEdit*>(QStringLiteral("koboIp")).size());
}

// Types with key events, so the field emits textEdited as it does for a user; setText() would emit
// only textChanged. The old content is cleared first, and an empty text just leaves the field
// empty.
void type(QLineEdit* field, const QString& text) {
  field->selectAll();
  field->clear();
  QTest::keyClicks(field, text);
}

void press(QObject* dialog, const char* name) { QTest::mouseClick(child<QPushButton>(dialog, name), Qt::LeftButton); }

}  // namespace

class SettingsDialogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home;  // the core's on-disk copies of fetched databases live under it
  std::unique_ptr<ScopedEnv> tmpdir;
  CalibreFixture library;

 private slots:
  void initTestCase() {
    home = std::make_unique<TempHome>();
    // Temporary files go into the test's own folder, so what one run leaves behind cannot
    // influence the next.
    tmpdir = std::make_unique<ScopedEnv>("TMPDIR", home->path().string());
    CalibreFixtureSpec spec;
    spec.books = 12;
    library = write_calibre_library(home->path() / "Local Library", spec);
  }

  void cleanupTestCase() {
    // The variable points into the home folder, so it goes before the folder does.
    tmpdir.reset();
    home.reset();
  }

  // ---- the form and the working copy ----

  void source_choice_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("local");
    QTest::addColumn<QString>("working");
    QTest::newRow("local") << "local" << true << "local";
    QTest::newRow("smb") << "smb" << false << "smb";
    // Only the exact word "local" selects the folder. Another letter case or an empty value counts
    // as SMB, and the working copy then holds "smb" instead of the stored text.
    QTest::newRow("letter case") << "LOCAL" << false << "smb";
    QTest::newRow("empty") << "" << false << "smb";
  }
  void source_choice() {
    QFETCH(QString, stored);
    QFETCH(bool, local);
    QFETCH(QString, working);
    AppSettings s;
    s.LibrarySource = stored;
    SettingsDialog dialog(s);
    QCOMPARE(child<QRadioButton>(&dialog, "localChoice")->isChecked(), local);
    QCOMPARE(child<QLineEdit>(&dialog, "localDir")->isEnabled(), local);
    QCOMPARE(dialog.settings().LibrarySource, working);
    // The SMB group stays usable either way.
    QVERIFY(child<QLineEdit>(&dialog, "host")->isEnabled());
  }

  void save_without_servers_adds_one_with_port_445() {
    SettingsDialog dialog(AppSettings{});
    for (const char* name : {"host", "share", "calibrePath", "user", "smbPassword", "domain"}) {
      QVERIFY(child<QLineEdit>(&dialog, name)->text().isEmpty());
    }
    // Accepting is enough to bring the fields into the working copy, even when nothing was typed.
    dialog.accept();
    const AppSettings s = dialog.settings();
    QCOMPARE(s.SmbServers.size(), 1);
    QCOMPARE(s.SmbServers[0].Port, 445);
    QCOMPARE(s.SmbServers[0].Shares.size(), 1);
    // The empty share and path fields still give the server one share with empty values, so there
    // is an entry for later edits to fill.
    QCOMPARE(s.SmbServers[0].Shares[0], SmbShare{});
    // An empty password field adds no entry, not even an empty one.
    QVERIFY(s.Passwords.isEmpty());
  }

  void save_writes_the_fields_as_typed_and_keeps_the_rest() {
    AppSettings s;
    SmbServer first;
    // The first server is the one the form shows. Its label and port have no field among those
    // typed below, so they must come through unchanged, and the second server must stay as it is.
    first.Label = "nas";
    first.Host = "old-host";
    first.Port = 1445;
    SmbServer second;
    second.Host = "other";
    s.SmbServers = {first, second};
    s.setSmbPassword("old-host", "old-secret");
    SettingsDialog dialog(s);
    QVERIFY(child<QLineEdit>(&dialog, "share")->text().isEmpty());  // a server without shares
    QCOMPARE(child<QLineEdit>(&dialog, "smbPassword")->text(), QStringLiteral("old-secret"));
    QCOMPARE(child<QLineEdit>(&dialog, "smbPassword")->echoMode(), QLineEdit::Password);
    type(child<QLineEdit>(&dialog, "host"), " new-host ");
    type(child<QLineEdit>(&dialog, "share"), "books");
    type(child<QLineEdit>(&dialog, "calibrePath"), "calibre/");
    type(child<QLineEdit>(&dialog, "user"), "reader");
    type(child<QLineEdit>(&dialog, "domain"), "HOME");
    type(child<QLineEdit>(&dialog, "smbPassword"), "new-secret");
    dialog.accept();
    const AppSettings out = dialog.settings();
    QCOMPARE(out.SmbServers.size(), 2);
    QCOMPARE(out.SmbServers[1], second);
    const SmbServer& server = out.SmbServers[0];
    // The spaces around the host are kept: this field is stored as typed, unlike the Kobo
    // addresses, which are trimmed.
    QCOMPARE(server.Host, QStringLiteral(" new-host "));
    QCOMPARE(server.Label, QStringLiteral("nas"));
    QCOMPARE(server.Port, 1445);
    QCOMPARE(server.User, QStringLiteral("reader"));
    QCOMPARE(server.Domain, QStringLiteral("HOME"));
    QCOMPARE(server.Shares.value(0), (SmbShare{"books", "calibre/"}));
    // Stored under the new name; the entry under the old one stays.
    QCOMPARE(out.smbPasswordFor(" new-host "), QStringLiteral("new-secret"));
    QCOMPARE(out.smbPasswordFor("old-host"), QStringLiteral("old-secret"));
  }

  // The core takes the library's folder inside the share (a database file named there fails).
  void the_calibre_path_asks_for_a_folder() {
    SettingsDialog dialog(AppSettings{});
    QCOMPARE(child<QLineEdit>(&dialog, "calibrePath")->toolTip(),
             QStringLiteral("Folder of the Calibre library inside the share, e.g. calibre"));
  }

  void an_emptied_password_field_removes_the_password() {
    AppSettings s;
    s.SmbServers.append(serverAt("nas"));
    s.setSmbPassword("nas", "secret");
    SettingsDialog dialog(s);
    // The field was filled from the stored password when the dialog opened, so clearing it is an
    // edit and not an untouched empty field.
    child<QLineEdit>(&dialog, "smbPassword")->clear();
    dialog.accept();
    QVERIFY(dialog.settings().smbPasswordFor("nas").isEmpty());
  }

  // With the key of the stored passwords gone (no secret store here: the key file holds it),
  // the SMB password reads as none and its field shows empty. Saved untouched, it keeps the
  // stored value: a start that has the key again reads it.
  void a_password_that_cannot_be_read_is_kept_when_its_field_is_untouched_data() {
    QTest::addColumn<QString>("host");  // typed over the server's
    QTest::newRow("nothing changed") << "";
    QTest::newRow("the host changed") << "other-nas";
  }
  void a_password_that_cannot_be_read_is_kept_when_its_field_is_untouched() {
    QFETCH(QString, host);
    const QString key = passwordKeyFilePath();
    // Starts without a settings file, a key or a key set aside, so that the values saved below
    // belong to a key made in this test.
    for (const QString& f : {key, key + ".away", settingsFilePath()}) QFile::remove(f);
    forgetPasswordKeys();
    AppSettings s;
    s.SmbServers = {serverAt("nas")};
    s.setSmbPassword("nas", "smb-secret");
    s.KoboIps = {"10.0.0.5"};
    s.setKoboPassword("10.0.0.5", "kobo-secret");
    QVERIFY(saveSettings(s));
    QFile saved(settingsFilePath());
    QVERIFY(saved.open(QIODevice::ReadOnly));
    // Keeps the raw JSON values. Reading them through the settings would give an empty password
    // once the key is away, and the comparison further down would prove nothing.
    const QJsonObject stored = QJsonDocument::fromJson(saved.readAll()).object();
    saved.close();
    QVERIFY(QFile::rename(key, key + ".away"));
    // Together with the renaming this stands for a fresh start without the key: the file is out of
    // reach and the keys read so far are dropped.
    forgetPasswordKeys();

    const AppSettings opened = loadSettings();
    QVERIFY(opened.smbPasswordFor("nas").isEmpty());
    SettingsDialog dialog(opened);
    QVERIFY(child<QLineEdit>(&dialog, "smbPassword")->text().isEmpty());
    QVERIFY(rowWidget<QLineEdit>(&dialog, "koboPassword", "10.0.0.5")->text().isEmpty());
    if (!host.isEmpty()) type(child<QLineEdit>(&dialog, "host"), host);
    dialog.accept();
    // The dialog's changes go along with its settings, so that the write can tell an untouched
    // empty password field from one the user emptied.
    QVERIFY(writeSettings(dialog.settings(), dialog.changes()).ok());

    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QJsonObject now = QJsonDocument::fromJson(saved.readAll()).object();
    // Compared under the old host in both rows: renaming the server to "other-nas" may not disturb
    // the value stored for "nas".
    QCOMPARE(now["Passwords"].toObject()["nas"], stored["Passwords"].toObject()["nas"]);
    QCOMPARE(now["KoboPasswords"], stored["KoboPasswords"]);
    // The save may have made a new key file in the meantime. QFile::rename() does not overwrite,
    // so that file has to go before the first key can return.
    QFile::remove(key);
    QVERIFY(QFile::rename(key + ".away", key));
    forgetPasswordKeys();
    // With the first key back, the stored value gives the password again, which shows that it was
    // kept in a usable form and not only under the same name.
    QCOMPARE(loadSettings().smbPasswordFor("nas"), QStringLiteral("smb-secret"));
    QFile::remove(settingsFilePath());
  }

  void show_reveals_the_password_and_says_hide() {
    SettingsDialog dialog(AppSettings{});
    auto* show = child<QPushButton>(&dialog, "showSmbPassword");
    QTest::mouseClick(show, Qt::LeftButton);
    QCOMPARE(child<QLineEdit>(&dialog, "smbPassword")->echoMode(), QLineEdit::Normal);
    // The button names what the next click will do, not the present state.
    QCOMPARE(show->text(), QStringLiteral("Hide"));
    QTest::mouseClick(show, Qt::LeftButton);
    QCOMPARE(child<QLineEdit>(&dialog, "smbPassword")->echoMode(), QLineEdit::Password);
    QCOMPARE(show->text(), QStringLiteral("Show"));
  }

  void general_options_data() {
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("shown");
    QTest::newRow("system") << 0 << 0;
    QTest::newRow("dark") << 2 << 2;
    // The combo box clamps to its three entries, 0 to 2: a stored 7 shows entry 2, and a stored -1
    // shows entry 0.
    QTest::newRow("above the range") << 7 << 2;
    QTest::newRow("below the range") << -1 << 0;
  }
  void general_options() {
    QFETCH(int, stored);
    QFETCH(int, shown);
    AppSettings s;
    s.ThemePreference = stored;
    s.CheckForUpdates = true;
    s.DiagLogging = false;
    SettingsDialog dialog(s);
    auto* theme = child<QComboBox>(&dialog, "theme");
    QCOMPARE(theme->currentIndex(), shown);
    // Opening the dialog does not write the clamped number back. A stored 7 stays 7 in the working
    // copy until the user picks an entry.
    QCOMPARE(dialog.settings().ThemePreference, stored);  // changed only by a pick
    // Picks an entry other than the one shown, because selecting the current index again would not
    // emit a change.
    theme->setCurrentIndex(shown == 1 ? 2 : 1);
    QCOMPARE(dialog.settings().ThemePreference, shown == 1 ? 2 : 1);
    child<QCheckBox>(&dialog, "checkUpdates")->setChecked(false);
    child<QCheckBox>(&dialog, "diagLogging")->setChecked(true);
    QCOMPARE(dialog.settings().CheckForUpdates, false);
    QCOMPARE(dialog.settings().DiagLogging, true);
  }

  // Enter does what the focused field asks: in the Kobo field it adds the address; anywhere
  // else it neither saves nor closes the dialog, nor presses a button.
  void enter_adds_in_the_kobo_field_and_does_nothing_elsewhere() {
    AppSettings s;
    s.KoboIps = {"10.0.0.1"};
    s.KoboIp = "10.0.0.1";
    SettingsDialog dialog(s);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // A default button would be pressed by Enter from any field of the dialog.
    QVERIFY(!child<QDialogButtonBox>(&dialog, "buttons")->button(QDialogButtonBox::Save)->isDefault());
    auto* field = child<QLineEdit>(&dialog, "koboAddField");
    QTest::keyClicks(field, "10.0.0.2");
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(dialog.settings().KoboIps, (QStringList{"10.0.0.1", "10.0.0.2"}));
    auto* message = child<QLabel>(&dialog, "koboMessage");
    QCOMPARE(message->text(), QStringLiteral("Added 10.0.0.2"));
    QVERIFY(dialog.isVisible());

    // Covers plain fields, two buttons and a check box. Had Enter pressed the add button, its now
    // empty field would have changed the message to the request for an address; had it pressed the
    // SMB test, the result label would not be empty.
    for (const char* name : {"host", "share", "koboAdd", "testSmb", "checkUpdates"}) {
      auto* w = child<QWidget>(&dialog, name);
      w->setFocus();
      QTest::keyClick(w, Qt::Key_Return);
      QVERIFY2(dialog.isVisible(), name);
      QCOMPARE(dialog.result(), int(QDialog::Rejected));
      QCOMPARE(message->text(), QStringLiteral("Added 10.0.0.2"));
      QVERIFY2(child<QLabel>(&dialog, "smbResult")->text().isEmpty(), name);
    }
  }

  // Save gives the fields the dialog changed over the settings as they are by then: what the
  // store set while the dialog was open (the end of the stacking-fix offer, the view, the
  // geometry) stays.
  void saving_keeps_what_changed_while_the_dialog_was_open() {
    AppSettings opened;
    opened.KoboIps = {"10.0.0.1"};
    SettingsDialog dialog(opened);
    type(child<QLineEdit>(&dialog, "host"), "nas");
    child<QCheckBox>(&dialog, "diagLogging")->setChecked(true);
    dialog.accept();

    // Stands for the settings as the store has them by the time of the save. They start from the
    // same values as the dialog's copy and then move on.
    AppSettings now = opened;
    now.KoboHandoffPromptDone = true;
    now.BrowseMode = 2;
    now.SortOrder = 1;
    now.ViewMode = "list";
    now.WindowGeometry = "saved meanwhile";
    // Copied before the dialog's fields are applied, so the expected value holds the changes of
    // the store plus exactly the two made in the dialog.
    AppSettings expected = now;
    SmbServer nas;
    nas.Host = "nas";
    // The server list is one field and is replaced as a whole. The untouched share fields give it
    // one empty share, as in the save without servers.
    nas.Shares = {SmbShare{}};
    expected.SmbServers = {nas};
    expected.DiagLogging = true;
    // Copies only the changed fields. Copying the whole working copy would set the view, the sort
    // order and the geometry back to what they were when the dialog opened.
    dialog.changes().copy(dialog.settings(), now);
    QCOMPARE(now, expected);
  }

  // 778 x 640, or the screen's height when less, whatever the size hint; a rebuild of the Kobo
  // rows keeps the height, also one the user chose.
  void the_dialog_opens_778_by_640_and_keeps_its_height() {
    AppSettings s;
    // Forty rows make the content far taller than the window, so a dialog that followed its size
    // hint would not open at 640.
    for (int i = 0; i < 40; ++i) s.KoboIps.append(QStringLiteral("10.0.0.%1").arg(i));
    SettingsDialog dialog(s);
    const int height = std::min(640, dialog.screen()->availableGeometry().height());
    QCOMPARE(dialog.size(), QSize(778, height));
    // Equal minimum and maximum fix the width; only the height is left to the user.
    QCOMPARE(dialog.minimumWidth(), 778);
    QCOMPARE(dialog.maximumWidth(), 778);
    QCOMPARE(SettingsDialog(AppSettings{}).size(), QSize(778, height));

    type(child<QLineEdit>(&dialog, "koboAddField"), "10.0.1.1");
    press(&dialog, "koboAdd");
    QCOMPARE(dialog.height(), height);
    // Stands for a height chosen by the user. The removal that follows rebuilds the rows and has
    // to leave it alone.
    dialog.resize(778, height - 100);
    QTest::mouseClick(rowWidget<QPushButton>(&dialog, "koboTrash", "10.0.0.3"), Qt::LeftButton);
    QCOMPARE(dialog.height(), height - 100);
  }

  // ---- the Kobo rows ----

  void adding_devices() {
    SettingsDialog dialog(AppSettings{});
    auto* field = child<QLineEdit>(&dialog, "koboAddField");
    auto* message = child<QLabel>(&dialog, "koboMessage");
    // With an empty field nothing is added; only the message changes.
    press(&dialog, "koboAdd");
    QCOMPARE(message->text(), QStringLiteral("Enter a Kobo IP address first."));
    QCOMPARE(rowCount(&dialog), 0);

    type(field, "  192.168.1.20 ");
    press(&dialog, "koboAdd");
    // The address is trimmed before it is stored, and the first device added becomes the default.
    // Later ones do not take the star away from it.
    QCOMPARE(message->text(), QStringLiteral("Added 192.168.1.20 (default)"));
    QVERIFY(field->text().isEmpty());
    QCOMPARE(dialog.settings().KoboIp, QStringLiteral("192.168.1.20"));
    QCOMPARE(rowWidget<QPushButton>(&dialog, "koboStar", "192.168.1.20")->text(), QStringLiteral("★"));

    type(field, "192.168.1.21");
    press(&dialog, "koboAdd");
    QCOMPARE(message->text(), QStringLiteral("Added 192.168.1.21"));
    QCOMPARE(rowWidget<QPushButton>(&dialog, "koboStar", "192.168.1.21")->text(), QStringLiteral("☆"));

    type(field, "192.168.1.21");
    press(&dialog, "koboAdd");
    QCOMPARE(message->text(), QStringLiteral("192.168.1.21 is already listed."));
    // A refused address stays in the field so that it can be corrected, while an accepted one
    // empties it.
    QCOMPARE(field->text(), QStringLiteral("192.168.1.21"));
    QCOMPARE(dialog.settings().KoboIps, (QStringList{"192.168.1.20", "192.168.1.21"}));
  }

  void star_rename_and_remove() {
    AppSettings s;
    s.KoboIps = {"10.0.0.1", "10.0.0.2"};
    s.KoboIp = "10.0.0.1";
    s.setKoboPassword("10.0.0.1", "one");
    SettingsDialog dialog(s);
    auto* message = child<QLabel>(&dialog, "koboMessage");

    // One device at most has the star: giving it to the second takes it from the first.
    QTest::mouseClick(rowWidget<QPushButton>(&dialog, "koboStar", "10.0.0.2"), Qt::LeftButton);
    QCOMPARE(message->text(), QStringLiteral("Default Kobo: 10.0.0.2"));
    QCOMPARE(dialog.settings().KoboIp, QStringLiteral("10.0.0.2"));
    QCOMPARE(rowWidget<QPushButton>(&dialog, "koboStar", "10.0.0.1")->text(), QStringLiteral("☆"));

    // Renaming the default moves the star and the password.
    auto* ip = rowWidget<QLineEdit>(&dialog, "koboIp", "10.0.0.2");
    type(ip, " 10.0.0.9 ");
    QTest::keyClick(ip, Qt::Key_Return);
    // A rename keeps the device's place in the list, and the typed spaces are trimmed.
    QCOMPARE(dialog.settings().KoboIps, (QStringList{"10.0.0.1", "10.0.0.9"}));
    QCOMPARE(dialog.settings().KoboIp, QStringLiteral("10.0.0.9"));
    QCOMPARE(rowWidget<QPushButton>(&dialog, "koboStar", "10.0.0.9")->text(), QStringLiteral("★"));
    // The widget has to be looked up again after each committed change, because the rows are
    // rebuilt and the earlier pointer belongs to a deleted row.
    ip = rowWidget<QLineEdit>(&dialog, "koboIp", "10.0.0.1");
    type(ip, "10.0.0.5");
    QTest::keyClick(ip, Qt::Key_Return);
    // Passwords are stored by address, so a rename has to move the entry. Otherwise the device
    // would lose its password and the old address would keep one.
    QCOMPARE(dialog.settings().koboPasswordFor("10.0.0.5"), QStringLiteral("one"));
    QVERIFY(dialog.settings().koboPasswordFor("10.0.0.1").isEmpty());

    // An emptied field changes nothing and shows the stored address again.
    ip = rowWidget<QLineEdit>(&dialog, "koboIp", "10.0.0.5");
    // Spaces alone are trimmed to nothing, so they count as an emptied field.
    type(ip, "   ");
    QTest::keyClick(ip, Qt::Key_Return);
    QCOMPARE(rowWidget<QLineEdit>(&dialog, "koboIp", "10.0.0.5")->text(), QStringLiteral("10.0.0.5"));

    // Removing the default leaves no default; the one left is still the stacking fix's device.
    QTest::mouseClick(rowWidget<QPushButton>(&dialog, "koboTrash", "10.0.0.9"), Qt::LeftButton);
    QCOMPARE(dialog.settings().KoboIps, QStringList{"10.0.0.5"});
    QVERIFY(dialog.settings().KoboIp.isEmpty());
    QCOMPARE(rowWidget<QPushButton>(&dialog, "koboStar", "10.0.0.5")->text(), QStringLiteral("☆"));
    QTest::mouseClick(rowWidget<QPushButton>(&dialog, "koboTrash", "10.0.0.5"), Qt::LeftButton);
    // Removing a device removes its password too, so none stays behind for an address that is no
    // longer listed.
    QVERIFY(dialog.settings().koboPasswordFor("10.0.0.5").isEmpty());
    QCOMPARE(rowCount(&dialog), 0);
    // With the last device gone, the fix has nothing to work on and says so in the message instead
    // of starting.
    press(&dialog, "koboInstallFix");
    QCOMPARE(message->text(), QStringLiteral("No active Kobo — add an IP first."));
  }

  // Two rows of one address would share one password, and either trash button would remove
  // both: a rename onto a listed address is refused, as an Add is.
  void a_rename_onto_a_listed_address_is_refused() {
    AppSettings s;
    s.KoboIps = {"10.0.0.1", "10.0.0.2"};
    s.KoboIp = "10.0.0.1";
    s.setKoboPassword("10.0.0.1", "one");
    s.setKoboPassword("10.0.0.2", "two");
    SettingsDialog dialog(s);
    auto* ip = rowWidget<QLineEdit>(&dialog, "koboIp", "10.0.0.2");
    // The spaces show that the comparison uses the trimmed address; as typed, the text would
    // differ from the listed one.
    type(ip, " 10.0.0.1 ");
    QTest::keyClick(ip, Qt::Key_Return);
    QCOMPARE(child<QLabel>(&dialog, "koboMessage")->text(), QStringLiteral("10.0.0.1 is already listed."));
    QCOMPARE(dialog.settings().KoboIps, (QStringList{"10.0.0.1", "10.0.0.2"}));
    QCOMPARE(dialog.settings().koboPasswordFor("10.0.0.1"), QStringLiteral("one"));
    QCOMPARE(dialog.settings().koboPasswordFor("10.0.0.2"), QStringLiteral("two"));
    // After the refusal the field shows its stored address again, so the row and the setting
    // agree.
    QCOMPARE(rowWidget<QLineEdit>(&dialog, "koboIp", "10.0.0.2")->text(), QStringLiteral("10.0.0.2"));
    // Removing the first device must leave the second, which it could not do if both rows carried
    // the same address.
    QTest::mouseClick(rowWidget<QPushButton>(&dialog, "koboTrash", "10.0.0.1"), Qt::LeftButton);
    QCOMPARE(dialog.settings().KoboIps, QStringList{"10.0.0.2"});
  }

  void passwords_and_the_reveal_set() {
    AppSettings s;
    s.KoboIps = {"10.0.0.1"};
    s.KoboIp = " 10.0.0.1 ";  // stored with spaces: no star
    SettingsDialog dialog(s);
    // The default is compared with the spaces it was stored with, so it matches no row and no star
    // is shown.
    QCOMPARE(rowWidget<QPushButton>(&dialog, "koboStar", "10.0.0.1")->text(), QStringLiteral("☆"));
    auto* password = rowWidget<QLineEdit>(&dialog, "koboPassword", "10.0.0.1");
    password->setFocus();
    QTest::keyClicks(password, "pw");
    QCOMPARE(dialog.settings().koboPasswordFor("10.0.0.1"), QStringLiteral("pw"));
    // Typing writes at once and never rebuilds the row.
    QCOMPARE(rowWidget<QLineEdit>(&dialog, "koboPassword", "10.0.0.1"), password);
    password->clear();
    // An emptied field takes the entry out of the map instead of storing an empty password.
    QVERIFY(!dialog.settings().KoboPasswords.contains("10.0.0.1"));

    // The click rebuilds the rows, so the field and the button are looked up again for the checks
    // that follow.
    QTest::mouseClick(rowWidget<QPushButton>(&dialog, "koboReveal", "10.0.0.1"), Qt::LeftButton);
    QCOMPARE(rowWidget<QLineEdit>(&dialog, "koboPassword", "10.0.0.1")->echoMode(), QLineEdit::Normal);
    QCOMPARE(rowWidget<QPushButton>(&dialog, "koboReveal", "10.0.0.1")->text(), QStringLiteral("Hide"));
    // Removed and added again: revealed again. Renamed: masked.
    QTest::mouseClick(rowWidget<QPushButton>(&dialog, "koboTrash", "10.0.0.1"), Qt::LeftButton);
    type(child<QLineEdit>(&dialog, "koboAddField"), "10.0.0.1");
    press(&dialog, "koboAdd");
    // The set of revealed passwords is kept by address and outlives the row. A device added again
    // under the same address is shown as before, while a new address is not in the set and starts
    // masked.
    QCOMPARE(rowWidget<QLineEdit>(&dialog, "koboPassword", "10.0.0.1")->echoMode(), QLineEdit::Normal);
    auto* ip = rowWidget<QLineEdit>(&dialog, "koboIp", "10.0.0.1");
    type(ip, "10.0.0.3");
    QTest::keyClick(ip, Qt::Key_Return);
    QCOMPARE(rowWidget<QLineEdit>(&dialog, "koboPassword", "10.0.0.3")->echoMode(), QLineEdit::Password);
  }

  // ---- library tests ----

  void local_test_passes_on_a_library_and_fails_elsewhere() {
    AppSettings s;  // SMB selected: "Test" still tests the folder
    s.LocalLibraryDir = str(library.root);
    SettingsDialog dialog(s);
    auto* label = child<QLabel>(&dialog, "localResult");
    press(&dialog, "testLocal");
    // The test runs in the background, so the label is polled. The limit of 30 seconds only
    // matters when something goes wrong.
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("Pass"), 30000);
    QCOMPARE(label->styleSheet(), QStringLiteral("font-weight: bold; color: green"));
    // The tool tip of a pass gives the size of the library, which initTestCase() made with 12
    // books.
    QCOMPARE(label->toolTip(), QStringLiteral("12 books"));

    // The folder field is enabled only while "Local" is chosen, so the choice is switched for the
    // typing and back again before the test is run.
    child<QRadioButton>(&dialog, "localChoice")->setChecked(true);
    type(child<QLineEdit>(&dialog, "localDir"), str(home->path() / "no library here"));
    child<QRadioButton>(&dialog, "smbChoice")->setChecked(true);
    press(&dialog, "testLocal");
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("Fail"), 30000);
    QCOMPARE(label->styleSheet(), QStringLiteral("font-weight: bold; color: red"));
    QVERIFY(!label->toolTip().isEmpty());

    // Save after a local test while "SMB" is selected still stores SMB.
    dialog.accept();
    QCOMPARE(dialog.settings().LibrarySource, QStringLiteral("smb"));
  }

  // The core's message of a failed test names the folder as typed: the result's tool tip shows
  // it as it is; so does the Kobo message with an address typed.
  void outside_texts_are_shown_as_plain_text() {
    AppSettings s;
    // The folder does not exist, so the test fails and the core's message carries its name. The
    // name holds a tag and an ampersand, both of which would change if the text were taken for
    // markup.
    const QString folder = str(home->path() / "<b>Books</b> & more");
    s.LocalLibraryDir = folder;
    SettingsDialog dialog(s);
    press(&dialog, "testLocal");
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(&dialog, "localResult")->text(), QStringLiteral("Fail"), 30000);
    type(child<QLineEdit>(&dialog, "koboAddField"), "<b>kobo</b>");
    press(&dialog, "koboAdd");
    const PlainTextWalk walk = walkPlainTexts(&dialog, {folder, "<b>kobo</b>"});
    QVERIFY2(walk.faults.isEmpty(), qPrintable(walk.faults.join('\n')));
    // Both texts have to be found somewhere. Without this check, a dialog that shows neither would
    // pass with an empty list of faults.
    QCOMPARE(walk.seen.size(), 2);
  }

  void smb_tests_with_local_selected_test_the_folder() {
    // Both SMB buttons test the library that the settings select. With "Local" chosen that is the
    // generated folder, so they pass without any server.
    SettingsDialog dialog(localLibrary(library.root));
    press(&dialog, "testSmb");
    press(&dialog, "testDb");
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(&dialog, "smbResult")->text(), QStringLiteral("Pass"), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(&dialog, "calibreResult")->text(), QStringLiteral("Pass"), 30000);
  }

  void closing_while_a_test_runs_shows_nothing() {
    AppSettings s;
    s.LocalLibraryDir = str(library.root);
    auto dialog = std::make_unique<SettingsDialog>(s);
    press(dialog.get(), "testLocal");
    // The dialog is destroyed while the test may still be running in the background, so its result
    // comes back to a dialog that no longer exists.
    dialog.reset();
    QTest::qWait(200);  // the result, arriving now, has nowhere to go
  }

  void smb_tests_against_the_lab_share_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("share");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("result");
    // The data function runs before the test can be skipped. Without a lab the rows hold empty
    // strings, which are not used because the test function then skips each row.
    const SmbLab lab = smb_lab().value_or(SmbLab{});
    const QString pass = qs(lab.pass), share = qs(lab.share);
    QTest::newRow("right login") << pass << share << "Calibre Library" << "Pass";
    QTest::newRow("wrong password") << "not-the-password" << share << "Calibre Library" << "Fail";
    QTest::newRow("wrong share") << pass << "nobooks" << "Calibre Library" << "Fail";
    QTest::newRow("wrong folder") << pass << share << "Elsewhere" << "Fail";
    // The path must name the library's folder. The database file inside it is refused, although it
    // exists on the share.
    QTest::newRow("the database, not its folder") << pass << share << "Calibre Library/metadata.db" << "Fail";
  }
  void smb_tests_against_the_lab_share() {
    LAB_OR_QSKIP(lab, smb_lab());
    QFETCH(QString, password);
    QFETCH(QString, share);
    QFETCH(QString, path);
    QFETCH(QString, result);
    SettingsDialog dialog(labSmbSettings(lab, password));
    // The share and the path are typed into the open dialog, so the tests have to read the working
    // copy and not the settings it was opened with.
    type(child<QLineEdit>(&dialog, "share"), share);
    type(child<QLineEdit>(&dialog, "calibrePath"), path);
    press(&dialog, "testSmb");
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(&dialog, "smbResult")->text(), result, 60000);
    // Either button has to give the row's result: a wrong login, share or folder may not pass in
    // one test and fail in the other.
    press(&dialog, "testDb");
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(&dialog, "calibreResult")->text(), result, 60000);
  }

  // A test passed once leaves the core a copy of the share's database; a wrong login typed
  // afterwards must still fail, not pass from that copy.
  void a_wrong_password_fails_after_a_pass() {
    LAB_OR_QSKIP(lab, smb_lab());
    const QString password = qs(lab.pass);
    SettingsDialog dialog(labSmbSettings(lab, password));
    auto* label = child<QLabel>(&dialog, "smbResult");
    press(&dialog, "testSmb");
    // This pass is needed for the rest: it leaves the copy of the database that the later failures
    // must not be answered from.
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("Pass"), 60000);
    label->clear();
    type(child<QLineEdit>(&dialog, "smbPassword"), "wrong");
    press(&dialog, "testSmb");
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("Fail"), 60000);
    QVERIFY2(label->toolTip().contains("login failed"), qPrintable(label->toolTip()));
    // The next expected text is "Fail" again, so the label is emptied first; the old result would
    // end the wait at once.
    label->clear();
    // The right password goes back in, so that the unreachable host is the only reason left for
    // the second failure.
    type(child<QLineEdit>(&dialog, "smbPassword"), password);
    type(child<QLineEdit>(&dialog, "host"), "127.0.0.66");  // no server there
    press(&dialog, "testSmb");
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("Fail"), 90000);
  }

  // A result stands for what its test read: an edit of one of those fields takes it away, and
  // a test that was still running then shows nothing.
  void a_result_goes_when_a_field_it_tested_is_edited_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("field");
    QTest::newRow("the local folder") << "testLocal" << "localResult" << "localDir";
    QTest::newRow("the SMB server") << "testSmb" << "smbResult" << "host";
    QTest::newRow("the share, for the SMB test") << "testSmb" << "smbResult" << "share";
    QTest::newRow("the Calibre path") << "testDb" << "calibreResult" << "calibrePath";
    QTest::newRow("the password, for the Calibre test") << "testDb" << "calibreResult" << "smbPassword";
    // The device rows expect a result of either kind: nothing needs to answer at this address,
    // because a "Fail" has to vanish on an edit just as a "Pass" does.
    QTest::newRow("a device's address") << "koboTest" << "koboResult" << "koboIp";
    QTest::newRow("a device's password") << "koboTest" << "koboResult" << "koboPassword";
  }
  void a_result_goes_when_a_field_it_tested_is_edited() {
    QFETCH(QString, button);
    QFETCH(QString, result);
    QFETCH(QString, field);
    ScopedEnv noAgent("SSH_AUTH_SOCK", std::nullopt);  // the device test fails, with its reason
    AppSettings s = localLibrary(library.root);  // the SMB tests test it too, Local being chosen
    s.KoboIps = {"127.0.0.1"};
    SettingsDialog dialog(s);
    // Looks among the device's row widgets first and falls back to the dialog's own, so the same
    // test body serves the library and the device rows.
    const auto find = [&](const QString& name) {
      QWidget* w = rowWidget<QWidget>(&dialog, qPrintable(name), "127.0.0.1");
      return w ? w : child<QWidget>(&dialog, qPrintable(name));
    };
    auto* label = qobject_cast<QLabel*>(find(result));
    auto* edit = qobject_cast<QLineEdit*>(find(field));
    QTest::mouseClick(qobject_cast<QPushButton*>(find(button)), Qt::LeftButton);
    // The pool finishes the test, and the polling after it runs the event loop that brings the
    // result to the label.
    QThreadPool::globalInstance()->waitForDone();
    QTRY_VERIFY(label->text() == "Pass" || label->text() == "Fail");
    // There must be a tool tip at this point, or its absence after the edit would prove nothing.
    QVERIFY(!label->toolTip().isEmpty());
    QTest::keyClick(edit, Qt::Key_End);
    // A single typed character is enough to take the text and its tool tip away, at once and
    // without a new test.
    QTest::keyClicks(edit, "x");
    QVERIFY(label->text().isEmpty());
    QVERIFY(label->toolTip().isEmpty());

    QTest::mouseClick(qobject_cast<QPushButton*>(find(button)), Qt::LeftButton);
    // The edit comes while the second test is out. It brings the earlier value back, but that test
    // read the one with the "x", so its result may not be shown.
    QTest::keyClick(edit, Qt::Key_Backspace);
    QThreadPool::globalInstance()->waitForDone();
    // Delivers a result that is already queued. Without this the label would be empty only because
    // the result had not arrived.
    QCoreApplication::processEvents();
    QVERIFY2(label->text().isEmpty(), qPrintable(label->text()));
  }

  // "Browse" opens at the folder typed, when there is one.
  void browse_opens_at_the_typed_folder_data() {
    QTest::addColumn<bool>("exists");
    QTest::newRow("a folder") << true;
    QTest::newRow("no such folder") << false;
  }
  void browse_opens_at_the_typed_folder() {
    QFETCH(bool, exists);
    const QString typed = exists ? str(library.root) : str(home->path() / "no library here");
    SettingsDialog dialog(localLibrary(typed));
    QString opened;
    // The chooser runs its own event loop, so the catcher has to be in place before the button is
    // pressed. It notes where the chooser opened and then cancels it.
    ModalCatcher catcher([&](QWidget* w) {
      if (auto* chooser = qobject_cast<QFileDialog*>(w)) opened = chooser->directory().absolutePath();
      qobject_cast<QDialog*>(w)->reject();
    });
    press(&dialog, "browse");
    QVERIFY(catcher.waitFor(1));
    QCOMPARE(catcher.seen[0].title, QStringLiteral("Pick your Calibre library folder"));
    // Covers both rows: for an existing folder the two paths must be equal, for a missing one the
    // chooser must have opened somewhere else.
    QCOMPARE(opened == QDir(typed).absolutePath(), exists);
    // A cancelled chooser leaves the typed folder as it was, even when that folder does not exist.
    QCOMPARE(child<QLineEdit>(&dialog, "localDir")->text(), typed);
  }

  // ---- the device test ----

  // A Fail says why in its tool tip, as the library tests do.
  void device_test_against_the_fake_kobo_data() {
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("why");
    const KoboLab lab = kobo_lab().value_or(KoboLab{});
    QTest::newRow("right password") << qs(lab.ip) << qs(lab.password) << "Pass" << "";
    // The expected reason names the device, so a message about another address or a general
    // failure does not pass.
    QTest::newRow("wrong password") << qs(lab.ip) << "wrong" << "Fail" << "SSH auth failed for " + qs(lab.ip);
    QTest::newRow("nothing listening") << qs(lab.refused_ip) << qs(lab.password) << "Fail" << "ssh connect failed";
  }
  void device_test_against_the_fake_kobo() {
    LAB_OR_QSKIP(lab, kobo_lab());
    QFETCH(QString, ip);
    QFETCH(QString, password);
    QFETCH(QString, result);
    QFETCH(QString, why);
    ScopedEnv noAgent("SSH_AUTH_SOCK", std::nullopt);  // only the typed password may log in
    AppSettings s;
    // The address is listed without a password, so the one typed below is the only one the test
    // can use.
    s.KoboIps = {ip};
    SettingsDialog dialog(s);
    auto* field = rowWidget<QLineEdit>(&dialog, "koboPassword", ip);
    QTest::keyClicks(field, password);  // typed just now, not saved: the test uses it
    QTest::mouseClick(rowWidget<QPushButton>(&dialog, "koboTest", ip), Qt::LeftButton);
    auto* label = rowWidget<QLabel>(&dialog, "koboResult", ip);
    // The mark of a running test is set by the click itself. The result comes later through the
    // event loop, which the polling below runs.
    QCOMPARE(label->text(), QStringLiteral("…"));
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), result, 30000);
    // A device that passes has no tool tip, unlike a library, whose pass shows the number of
    // books. A failure has to contain the row's reason.
    QVERIFY2(why.isEmpty() ? label->toolTip().isEmpty() : label->toolTip().contains(why), qPrintable(label->toolTip()));
  }

  void a_device_test_of_a_removed_row_shows_nothing() {
    LAB_OR_QSKIP(lab, kobo_lab());
    const QString ip = qs(lab.ip);
    AppSettings s;
    s.KoboIps = {ip};
    s.setKoboPassword(ip, qs(lab.password));
    SettingsDialog dialog(s);
    // A QPointer, because the row's label is deleted during this test; a plain pointer could not
    // be checked at the end.
    QPointer<QLabel> old = rowWidget<QLabel>(&dialog, "koboResult", ip);
    QTest::mouseClick(rowWidget<QPushButton>(&dialog, "koboTest", ip), Qt::LeftButton);
    // Revealing the password rebuilds the rows while the device test is still running, which
    // leaves its result without the label it was started from.
    QTest::mouseClick(rowWidget<QPushButton>(&dialog, "koboReveal", ip), Qt::LeftButton);
    auto* fresh = rowWidget<QLabel>(&dialog, "koboResult", ip);
    // Gives the test time to end and its result time to arrive, since an empty label proves
    // something only after that.
    QTest::qWait(3000);
    QVERIFY(fresh->text().isEmpty());
    // The old label is either gone or still shows the running mark; the late result may not have
    // been written into it.
    QVERIFY(!old || old->text() == QStringLiteral("…"));
  }

  // SMB chosen: the local folder field is disabled, and must look it in both themes.
  void screenshots() {
    for (int theme : {kThemeLight, kThemeDark}) {
      applyTheme(theme);
      AppSettings s;
      s.LocalLibraryDir = str(library.root);
      s.KoboIps = {"192.168.1.20", "192.168.1.21"};
      s.KoboIp = "192.168.1.20";
      SettingsDialog dialog(s);
      // Shown before the test is pressed, so that the picture is taken of a dialog laid out on the
      // screen.
      dialog.show();
      press(&dialog, "testLocal");
      // Waits for the pass so that the picture shows a finished result, which has its own colour,
      // in each theme.
      QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(&dialog, "localResult")->text(), QStringLiteral("Pass"), 30000);
      saveScreenshot(&dialog, theme == kThemeDark ? "settings-dialog-dark" : "settings-dialog-light");
    }
    // The theme applies to the whole application, so the light one is put back after the dark
    // round.
    applyTheme(kThemeLight);
  }
};

QTEST_MAIN(SettingsDialogTest)
#include "settings_dialog_test.moc"
