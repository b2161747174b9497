/*
 * Edits a copy of the settings, working, through four groups of fields, and passes it on only when
 * Save is pressed. Theme, check boxes, source and Kobo rows write into working as they change; the
 * library fields are copied in just before a test or a save. accept hands working to saver and
 * closes only when that reports no error. Connection tests and the stacking fix run on pool
 * threads and come back through future watchers. A round number kept on each result label drops
 * test answers whose inputs have changed since.
 */
#include "settings_dialog.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QtConcurrent>

#include "kobo_bridge.h"
#include "library_bridge.h"
#include "plain_message.h"

namespace {

constexpr int kWidth = 778;
constexpr int kHeight = 640;

// Carried by value from the pool thread to the dialog's thread. The default is a failure without a
// message.
struct ProbeResult {
  bool pass = false;
  QString message;  // "N books", or why the test failed: the label's tool tip
};

// One library test on a pool thread: the book count of the library the request names.
ProbeResult probeLibrary(const QString& request) {
  const CoreReply reply = coreBookCount(request);
  if (!reply.ok) return {false, reply.error};
  // An ok reply passes whatever the count, so an empty library shows "0 books".
  return {true, QStringLiteral("%1 books").arg(reply.payload.toObject().value(QLatin1String("books")).toInteger())};
}

// The device test on a pool thread: passed when "echo ok" printed ok; else why not, for the
// result's tool tip.
ProbeResult probeKobo(const QString& ip, const QString& password) {
  const KoboReply reply = koboExec(ip, password, QStringLiteral("echo ok"), 6);
  if (reply.status == KoboStatus::Failed) return {false, reply.message};
  // From here the output decides, not the exit status: "ok" with a line end is trimmed and passes,
  // "ok 1" fails and is quoted. The exit status is reported only when there is no text to quote.
  const QString output = reply.output.trimmed();
  if (output == QLatin1String("ok")) return {true, {}};
  if (output.isEmpty()) return {false, QStringLiteral("The device answered nothing (exit status %1)").arg(reply.code)};
  return {false, QStringLiteral("The device answered: ") + output};
}

// A result stands for what its test read: an edit of those fields takes it away, and a test
// started before the edit shows nothing when it ends.
int testRound(const QLabel* label) { return label->property("testRound").toInt(); }

// Raises the label's round, which makes a test still running for it stale. Example: a test starts
// in round 2, a field is edited, the label goes to 3, and the answer that carries 2 is dropped. A
// label without the property reads as 0, so it needs no set-up.
void clearResult(QLabel* label) {
  label->clear();
  label->setToolTip(QString());
  label->setProperty("testRound", testRound(label) + 1);
}

// Leaves the round alone: a caller whose answer may be stale compares it first. The message can
// hold text from a device or a library, so it goes through plainToolTip.
void showResult(QLabel* label, const ProbeResult& result) {
  label->setText(result.pass ? QStringLiteral("Pass") : QStringLiteral("Fail"));
  label->setStyleSheet(QStringLiteral("font-weight: bold; color: %1").arg(result.pass ? "green" : "red"));
  label->setToolTip(plainToolTip(result.message));
}

// The signal also fires when code sets the text, so a folder picked with Browse clears the results
// just as typing does. The labels are copied into a QList because the array behind an
// initializer_list is gone when the handler runs. They must live as long as the field.
void clearOnEdit(QLineEdit* field, std::initializer_list<QLabel*> results) {
  QObject::connect(field, &QLineEdit::textChanged, field, [results = QList<QLabel*>(results)] {
    for (QLabel* label : results) clearResult(label);
  });
}

QLabel* resultLabel(QWidget* parent, const QString& name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  reserveResultWidth(label);
  return label;
}

QLineEdit* lineEdit(QWidget* parent, const QString& name, const QString& text, const QString& placeholder) {
  auto* field = new QLineEdit(text, parent);
  field->setObjectName(name);
  field->setPlaceholderText(placeholder);
  return field;
}

// No button of the dialog is pressed by Enter: a field's Enter must not save or start anything.
QPushButton* button(QWidget* parent, const QString& name, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setAutoDefault(false);
  return b;
}

QFont consolas(const QWidget* w) {
  QFont f = w->font();
  f.setFamily(QStringLiteral("Consolas"));
  return f;
}

// The layout has no parent yet; the caller must add it to another layout, which then owns it.
QHBoxLayout* row(std::initializer_list<QWidget*> widgets) {
  auto* layout = new QHBoxLayout;
  for (QWidget* w : widgets) layout->addWidget(w);
  return layout;
}

// The device the stacking fix goes to: the default, or the only one listed.
QString activeKobo(const AppSettings& s) {
  const QString ip = s.KoboIp.trimmed();
  if (!ip.isEmpty()) return ip;
  // With two or more devices listed and no default the result is empty, and installStackingFix
  // then refuses to start.
  return s.KoboIps.size() == 1 ? s.KoboIps.first().trimmed() : QString();
}

}  // namespace

// Keeps room for a result in advance, so the row does not shift when one appears. Measured in bold
// because showResult draws the word in bold.
void reserveResultWidth(QLabel* label) {
  QFont bold = label->font();
  bold.setWeight(QFont::Bold);
  label->setMinimumWidth(QFontMetrics(bold).horizontalAdvance(QStringLiteral("Fail")) + 8);
}

// The argument is copied into opened and then moved into working. Members are initialized in the
// order of their declaration, so opened must stay declared before working; the other way round it
// would copy a value already moved from.
SettingsDialog::SettingsDialog(AppSettings settings, QWidget* parent)
    : QDialog(parent), opened(settings), working(std::move(settings)) {
  setWindowTitle(QStringLiteral("Settings"));
  resize(kWidth, kHeight);
  setFixedWidth(kWidth);

  auto* layout = new QVBoxLayout(this);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Made without a parent: setWidget below hands it to the scroll area, which then owns it.
  auto* content = new QWidget;
  auto* contentLayout = new QVBoxLayout(content);

  // The groups fill their fields from working. All four must be built before the code below, which
  // uses the radio buttons, the result labels and koboRows.
  buildLibraryGroup(contentLayout);
  buildSmbGroup(contentLayout);
  buildKoboGroup(contentLayout);
  buildGeneralGroup(contentLayout);
  contentLayout->addStretch();

  scroll->setWidget(content);
  layout->addWidget(scroll);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
  buttons->setObjectName(QStringLiteral("buttons"));
  // The same rule as in button(). It is not enough for Save, which showEvent deals with.
  for (QAbstractButton* b : buttons->buttons()) static_cast<QPushButton*>(b)->setAutoDefault(false);
  saveButton = buttons->button(QDialogButtonBox::Save);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);

  (working.LibrarySource == QLatin1String("local") ? localChoice : smbChoice)->setChecked(true);
  // Watching smbChoice alone is enough: the two buttons exclude each other, so a switch in either
  // direction toggles it. The initial choice was made before this connection, hence the direct
  // call that follows.
  connect(smbChoice, &QRadioButton::toggled, this, &SettingsDialog::onSourceChanged);
  onSourceChanged();
  // "Test" reads the local folder; "Test SMB" and "Test Calibre" the whole library as it stands.
  clearOnEdit(localDirField, {localResult, smbResult, calibreResult});
  for (QLineEdit* field : {hostField, shareField, calibrePathField, userField, smbPasswordField, domainField})
    clearOnEdit(field, {smbResult, calibreResult});
  // These two results depend on the source as well as on the fields. localResult stays, because
  // onTestLocal reads the local folder whichever source is chosen.
  connect(smbChoice, &QRadioButton::toggled, this, [this] {
    clearResult(smbResult);
    clearResult(calibreResult);
  });

  refreshKoboRows();
  fitToScreen();
}

// Here and in the other build functions the group box starts without a parent; adding it to
// content at the end gives it one.
void SettingsDialog::buildLibraryGroup(QVBoxLayout* content) {
  auto* group = new QGroupBox(QStringLiteral("Library Source"));
  auto* layout = new QVBoxLayout(group);
  // Exclusive because they share the group box.
  smbChoice = new QRadioButton(QStringLiteral("SMB"), group);
  smbChoice->setObjectName(QStringLiteral("smbChoice"));
  localChoice = new QRadioButton(QStringLiteral("Local"), group);
  localChoice->setObjectName(QStringLiteral("localChoice"));
  auto* radios = row({smbChoice, localChoice});
  radios->addStretch();
  layout->addLayout(radios);

  localDirField = lineEdit(group, QStringLiteral("localDir"), working.LocalLibraryDir,
                           QStringLiteral("Choose a Calibre folder…"));
  localDirField->setMinimumWidth(240);
  auto* browse = button(group, QStringLiteral("browse"), QStringLiteral("Browse"));
  auto* test = button(group, QStringLiteral("testLocal"), QStringLiteral("Test"));
  localResult = resultLabel(group, QStringLiteral("localResult"));
  auto* local = row({new QLabel(QStringLiteral("Local Calibre Path"), group), localDirField, browse, test, localResult});
  local->addStretch();
  layout->addLayout(local);
  connect(browse, &QPushButton::clicked, this, &SettingsDialog::onBrowse);
  connect(test, &QPushButton::clicked, this, &SettingsDialog::onTestLocal);
  content->addWidget(group);
}

void SettingsDialog::buildSmbGroup(QVBoxLayout* content) {
  // The form covers one server and its first share. Either may be missing: the fields then start
  // empty, and applyLibraryFields creates the entries. The pointers reach into working and are
  // used only while the group is built, since a later append could move what they point to.
  const SmbServer* server = working.firstSmbServer();
  const SmbShare* share = server && !server->Shares.isEmpty() ? &server->Shares.first() : nullptr;
  auto* group = new QGroupBox(QStringLiteral("SMB"));
  auto* form = new QFormLayout(group);

  hostField = lineEdit(group, QStringLiteral("host"), server ? server->Host : QString(), QStringLiteral("hostname or IP"));
  hostField->setFont(consolas(hostField));
  auto* testSmb = button(group, QStringLiteral("testSmb"), QStringLiteral("Test SMB"));
  smbResult = resultLabel(group, QStringLiteral("smbResult"));
  form->addRow(QStringLiteral("SMB Server"), row({hostField, testSmb, smbResult}));

  shareField = lineEdit(group, QStringLiteral("share"), share ? share->Name : QString(), QStringLiteral("share name"));
  form->addRow(QStringLiteral("Share"), shareField);

  calibrePathField = lineEdit(group, QStringLiteral("calibrePath"), share ? share->CalibreMetadataPath : QString(),
                              QStringLiteral("folder of metadata.db, e.g. calibre/"));
  calibrePathField->setToolTip(
      QStringLiteral("Folder of the Calibre library inside the share, e.g. calibre"));
  auto* testDb = button(group, QStringLiteral("testDb"), QStringLiteral("Test Calibre"));
  calibreResult = resultLabel(group, QStringLiteral("calibreResult"));
  form->addRow(QStringLiteral("SMB Calibre Path"), row({calibrePathField, testDb, calibreResult}));

  userField = lineEdit(group, QStringLiteral("user"), server ? server->User : QString(), QStringLiteral("username"));
  form->addRow(QStringLiteral("User"), userField);

  smbPasswordField = lineEdit(group, QStringLiteral("smbPassword"),
                              server ? working.smbPasswordFor(server->Host) : QString(), QStringLiteral("Required"));
  smbPasswordField->setEchoMode(QLineEdit::Password);
  // The host this password belongs to. applyLibraryFields compares it with the host field to tell
  // whether an untouched password still fits.
  smbPasswordHost = server ? server->Host : QString();
  // Connected after the stored password has been filled in, so only a later change counts as an
  // edit.
  connect(smbPasswordField, &QLineEdit::textChanged, this, [this] { smbPasswordEdited = true; });
  auto* show = button(group, QStringLiteral("showSmbPassword"), QStringLiteral("Show"));
  show->setCheckable(true);
  form->addRow(QStringLiteral("Password"), row({smbPasswordField, show}));

  domainField = lineEdit(group, QStringLiteral("domain"), server ? server->Domain : QString(), QStringLiteral("optional"));
  form->addRow(QStringLiteral("Domain"), domainField);

  connect(testSmb, &QPushButton::clicked, this, &SettingsDialog::onTestSmb);
  connect(testDb, &QPushButton::clicked, this, &SettingsDialog::onTestDb);
  connect(show, &QPushButton::toggled, this, &SettingsDialog::onShowPass);
  content->addWidget(group);
}

void SettingsDialog::buildKoboGroup(QVBoxLayout* content) {
  auto* group = new QGroupBox(QStringLiteral("Kobo"));
  auto* layout = new QVBoxLayout(group);
  // The device rows have a layout of their own, so refreshKoboRows can empty and refill it without
  // touching the controls below.
  koboRows = new QVBoxLayout;
  layout->addLayout(koboRows);

  auto* add = button(group, QStringLiteral("koboAdd"), QStringLiteral("Add"));
  auto* install = button(group, QStringLiteral("koboInstallFix"), QStringLiteral("Install stacking fix"));
  install->setToolTip(QStringLiteral("Install the KOReader stacking-fix on the active Kobo (needs key login)"));
  koboAddField = lineEdit(group, QStringLiteral("koboAddField"), QString(), QStringLiteral("Kobo IP address"));
  koboAddField->setFont(consolas(koboAddField));
  koboAddField->setFixedWidth(150);
  auto* controls = row({add, install, koboAddField});
  controls->addStretch();
  layout->addLayout(controls);

  auto* info = new QLabel(
      QStringLiteral("Star selects default for Read on Kobo. IP + password edit in place; password is optional. Test "
                     "checks the connection. Fix installs the KOReader stacking-fix on the active Kobo (needs key "
                     "login)."),
      group);
  info->setWordWrap(true);
  info->setStyleSheet(QStringLiteral("color: gray"));
  layout->addWidget(info);

  koboMessage = new QLabel(group);
  koboMessage->setObjectName(QStringLiteral("koboMessage"));
  koboMessage->setWordWrap(true);
  // The messages contain typed addresses and replies from a device, which must not be read as
  // markup.
  koboMessage->setTextFormat(Qt::PlainText);
  koboMessage->setStyleSheet(QStringLiteral("color: gray"));
  layout->addWidget(koboMessage);

  connect(add, &QPushButton::clicked, this, &SettingsDialog::onKoboAdd);
  // Enter adds the address as the button does.
  connect(koboAddField, &QLineEdit::returnPressed, this, &SettingsDialog::onKoboAdd);
  // The button is passed along so that it can be disabled while an installation runs.
  connect(install, &QPushButton::clicked, this, [this, install] { installStackingFix(install); });
  content->addWidget(group);
}

void SettingsDialog::buildGeneralGroup(QVBoxLayout* content) {
  auto* group = new QGroupBox(QStringLiteral("General"));
  auto* layout = new QVBoxLayout(group);
  themePicker = new QComboBox(group);
  themePicker->setObjectName(QStringLiteral("theme"));
  themePicker->addItems({QStringLiteral("System"), QStringLiteral("Light"), QStringLiteral("Dark")});
  // The position in the picker is the stored value: 0 System, 1 Light, 2 Dark. A stored value
  // outside that range selects the nearest entry, so 7 shows Dark.
  themePicker->setCurrentIndex(std::clamp(working.ThemePreference, 0, 2));
  auto* theme = row({new QLabel(QStringLiteral("Theme"), group), themePicker});
  theme->addStretch();
  layout->addLayout(theme);

  updateBox = new QCheckBox(QStringLiteral("Check for updates at startup"), group);
  updateBox->setObjectName(QStringLiteral("checkUpdates"));
  updateBox->setChecked(working.CheckForUpdates);
  layout->addWidget(updateBox, 0, Qt::AlignLeft);
  diagBox = new QCheckBox(QStringLiteral("Diagnostic logging"), group);
  diagBox->setObjectName(QStringLiteral("diagLogging"));
  diagBox->setToolTip(QStringLiteral("Log per-load timings ([diag] in errors.log)"));
  diagBox->setChecked(working.DiagLogging);
  layout->addWidget(diagBox, 0, Qt::AlignLeft);

  // Connected once the widgets hold their stored values, so filling them in writes nothing to
  // working. The index is stored as it is; a new order of the entries would change the meaning of
  // saved settings.
  connect(themePicker, &QComboBox::currentIndexChanged, this, &SettingsDialog::onThemeChanged);
  connect(updateBox, &QCheckBox::toggled, this, [this](bool on) { working.CheckForUpdates = on; });
  connect(diagBox, &QCheckBox::toggled, this, [this](bool on) { working.DiagLogging = on; });
  content->addWidget(group);
}

// Called by hand from the constructor and then at each switch of the source. Only the local folder
// field follows the source; the SMB fields stay enabled under both.
void SettingsDialog::onSourceChanged() {
  const bool local = localChoice->isChecked();
  working.LibrarySource = local ? QStringLiteral("local") : QStringLiteral("smb");
  localDirField->setEnabled(local);
}

// Brings working up to date with the library fields. A test or a save calls it first, and a
// repeated call with unchanged fields gives the same result. Servers and shares after the first
// are left as they are.
void SettingsDialog::applyLibraryFields() {
  working.LibrarySource = localChoice->isChecked() ? QStringLiteral("local") : QStringLiteral("smb");
  working.LocalLibraryDir = localDirField->text();
  if (working.SmbServers.isEmpty()) working.SmbServers.append(SmbServer{});
  // Taken only after the append above, which may move the elements and would leave an earlier
  // reference dangling.
  SmbServer& server = working.SmbServers.first();
  server.Host = hostField->text();
  if (server.Shares.isEmpty()) server.Shares.append(SmbShare{});
  server.Shares.first().Name = shareField->text();
  server.Shares.first().CalibreMetadataPath = calibrePathField->text();
  server.User = userField->text();
  server.Domain = domainField->text();
  // An entry kept under an earlier host name stays. A field the user left alone, for the host
  // it was filled for, keeps the stored value, also one this process could not read.
  if (smbPasswordEdited || server.Host != smbPasswordHost) {
    // Example: the field was filled for host "nas1". If the host becomes "nas2", the text is
    // stored for "nas2" even though nobody edited it; if the host stays "nas1" and the field is
    // untouched, this line is skipped.
    working.setSmbPassword(server.Host, smbPasswordField->text());
  }
}

void SettingsDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The button box makes Save the default as it is shown; Enter in a field must not save.
  saveButton->setDefault(false);
}

// Saves first and closes only on success. A non-empty string from saver is its error: it is shown,
// and the dialog stays open with fields and working as they are. With no saver set the dialog
// closes as accepted straight away.
void SettingsDialog::accept() {
  applyLibraryFields();
  if (saver) {
    const QString error = saver(working, changes());
    if (!error.isEmpty()) {
      showPlainMessage(this, QMessageBox::Warning, QStringLiteral("Settings Not Saved"),
                       error + QStringLiteral("\n\nNothing was changed. What you entered is still here: save again, "
                                              "or cancel to leave the settings as they were."));
      return;
    }
  }
  QDialog::accept();
}

// Tests the typed folder whichever source is chosen, by pointing working at the local library.
// Until the next call of applyLibraryFields the source in working can therefore differ from the
// radio buttons; that call, made before a save too, reads it from them again.
void SettingsDialog::onTestLocal() {
  working.LibrarySource = QStringLiteral("local");
  working.LocalLibraryDir = localDirField->text();
  runProbe(localResult);
}

// The same probe as onTestDb, a book count of the library as the form describes it; only the label
// for the answer differs.
void SettingsDialog::onTestSmb() {
  applyLibraryFields();
  runProbe(smbResult);
}

void SettingsDialog::onTestDb() {
  applyLibraryFields();
  runProbe(calibreResult);
}

void SettingsDialog::runProbe(QLabel* label) {
  // Fresh: the core must reach the library as typed, not answer from a copy of an earlier fetch.
  const QString request = working.buildLibraryRequest(true, false);
  auto* watcher = new QFutureWatcher<ProbeResult>(this);
  // The label's round is captured as the test starts and compared when it ends. With the dialog as
  // context the handler no longer runs once the dialog is destroyed, so the plain label pointer is
  // enough here.
  connect(watcher, &QFutureWatcher<ProbeResult>::finished, this, [watcher, label, round = testRound(label)] {
    watcher->deleteLater();
    if (testRound(label) == round) showResult(label, watcher->result());
  });
  // The task gets its own copy of the request and touches neither working nor a widget, which
  // belong to the dialog's thread.
  watcher->setFuture(QtConcurrent::run([request] { return probeLibrary(request); }));
}

// sender() is the button that was toggled. In a direct call there is none, and only the echo mode
// changes.
void SettingsDialog::onShowPass(bool show) {
  smbPasswordField->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
  if (auto* b = qobject_cast<QPushButton*>(sender())) b->setText(show ? QStringLiteral("Hide") : QStringLiteral("Show"));
}

void SettingsDialog::onBrowse() {
  // The chooser opens at the typed folder if that exists, else at Qt's default place.
  const QString typed = localDirField->text();
  const QString dir = QFileDialog::getExistingDirectory(this, QStringLiteral("Pick your Calibre library folder"),
                                                        QFileInfo(typed).isDir() ? typed : QString(),
                                                        QFileDialog::ShowDirsOnly);
  // Cancel gives an empty string and keeps the typed path.
  if (!dir.isEmpty()) localDirField->setText(dir);
}

void SettingsDialog::onThemeChanged(int i) { working.ThemePreference = i; }

// 778 x 640, or the screen's height when that is less. Not the size hint: the scroll area's is
// capped far below what the groups need.
void SettingsDialog::fitToScreen() {
  // Without a screen the full height stands. With 600 pixels available the dialog becomes 778 x
  // 600, and the scroll area takes up the difference.
  const QScreen* s = screen();
  resize(kWidth, s ? std::min(kHeight, s->availableGeometry().height()) : kHeight);
}

// ---- Kobo devices ----

void SettingsDialog::showKoboMessage(const QString& text, const char* styleSheet) {
  koboMessage->setText(text);
  // A null style sheet keeps the one set before.
  if (styleSheet) koboMessage->setStyleSheet(QString::fromLatin1(styleSheet));
}

// Rebuilds the whole list from working, so star, password and address cannot drift apart. What a
// row must keep over a rebuild has to be in working or in revealedKoboIps; a test result is in
// neither and goes with its row.
void SettingsDialog::refreshKoboRows() {
  // A rebuild can start inside a signal of one of the old widgets: they go once control is back.
  while (QLayoutItem* item = koboRows->takeAt(0)) {
    if (QLayout* rowLayout = item->layout()) {
      while (QLayoutItem* child = rowLayout->takeAt(0)) {
        if (QWidget* w = child->widget()) {
          // Cut before hiding: a line edit that loses the focus emits editingFinished, and its
          // handler would start another rebuild in the middle of this loop.
          disconnect(w, nullptr, nullptr, nullptr);
          // deleteLater leaves the label alive for a while, so a QPointer to it is not null yet.
          // This mark tells testKobo that the row is already gone.
          w->setProperty("koboRowGone", true);
          w->hide();
          w->deleteLater();
        }
        // takeAt gives up ownership, so the item is deleted here. That does not delete its widget,
        // which belongs to its parent and is handled above.
        delete child;
      }
    }
    // For a row the item is the row's layout itself, so this frees the layout, emptied by the
    // inner loop.
    delete item;
  }
  for (const QString& ip : std::as_const(working.KoboIps)) addKoboRow(ip);
}

// The address is the key of a row: default mark, password and reveal state are looked up by it.
// Two rows with one address would act on the same data, which is why both renaming and onKoboAdd
// refuse an address already listed.
void SettingsDialog::addKoboRow(const QString& ip) {
  const bool isDefault = ip == working.KoboIp;
  const bool revealed = revealedKoboIps.contains(ip);

  auto* star = button(this, QStringLiteral("koboStar"), isDefault ? QStringLiteral("★") : QStringLiteral("☆"));
  if (isDefault) star->setStyleSheet(QStringLiteral("color: goldenrod; font-weight: bold; font-size: 14pt;"));
  auto* ipField = lineEdit(this, QStringLiteral("koboIp"), ip, QStringLiteral("IP address"));
  ipField->setFont(consolas(ipField));
  ipField->setFixedWidth(150);
  auto* passwordLabel = new QLabel(QStringLiteral("Password"), this);
  auto* password = lineEdit(this, QStringLiteral("koboPassword"), working.koboPasswordFor(ip), QStringLiteral("optional"));
  password->setFixedWidth(100);
  password->setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
  auto* reveal = button(this, QStringLiteral("koboReveal"), revealed ? QStringLiteral("Hide") : QStringLiteral("Show"));
  auto* test = button(this, QStringLiteral("koboTest"), QStringLiteral("Test"));
  auto* result = resultLabel(this, QStringLiteral("koboResult"));
  auto* trash = button(this, QStringLiteral("koboTrash"), QStringLiteral("🗑"));
  // Each widget knows the address it was built for, so tests can tell the rows apart.
  for (QWidget* w : std::initializer_list<QWidget*>{star, ipField, passwordLabel, password, reveal, test, result, trash}) {
    w->setProperty("koboRowIp", ip);
  }
  auto* layout = row({star, ipField, passwordLabel, password, reveal, test, result, trash});
  layout->addStretch();
  koboRows->addLayout(layout);

  // The handlers hold ip by value. The parameter refers to an element of KoboIps, and the handlers
  // outlive this call and may change that list.
  connect(star, &QPushButton::clicked, this, [this, ip] {
    working.KoboIp = ip;
    showKoboMessage(QStringLiteral("Default Kobo: %1").arg(ip));
    refreshKoboRows();
  });
  // Comes with Enter or the loss of focus, so half-typed addresses never become keys. The rebuild
  // runs in each case and puts the known address back after a blank or refused one: "kobo1 " in
  // the row of "kobo1" is trimmed, renames nothing, and the space is gone.
  connect(ipField, &QLineEdit::editingFinished, this, [this, ip, ipField] {
    const QString renamed = ipField->text().trimmed();
    if (!renamed.isEmpty() && renamed != ip) {
      // Two rows of one address would share one password, and either trash button removes both.
      if (working.KoboIps.contains(renamed))
        showKoboMessage(QStringLiteral("%1 is already listed.").arg(renamed), "color: gray");
      else
        working.renameKoboIp(ip, renamed);
    }
    refreshKoboRows();
  });
  // Stored at each change but without a rebuild, which would replace the field while the user is
  // typing in it.
  connect(password, &QLineEdit::textChanged, this, [this, ip](const QString& text) { working.setKoboPassword(ip, text); });
  clearOnEdit(ipField, {result});
  clearOnEdit(password, {result});
  connect(reveal, &QPushButton::clicked, this, [this, ip] {
    // remove returns false when the address was not in the set, so this one line switches between
    // shown and hidden.
    if (!revealedKoboIps.remove(ip)) revealedKoboIps.insert(ip);
    refreshKoboRows();
  });
  connect(test, &QPushButton::clicked, this, [this, ip, result] { testKobo(ip, result); });
  connect(trash, &QPushButton::clicked, this, [this, ip] {
    // The password and the default mark go with the entry, or they would refer to a device no
    // longer listed. No other device is made the default here; activeKobo falls back to one that
    // is left alone.
    working.KoboIps.removeAll(ip);
    working.setKoboPassword(ip, QString());
    if (working.KoboIp == ip) working.KoboIp.clear();
    refreshKoboRows();
  });
}

void SettingsDialog::testKobo(const QString& ip, QLabel* resultLabel) {
  resultLabel->setText(QStringLiteral("…"));
  resultLabel->setToolTip(QString());
  auto* watcher = new QFutureWatcher<ProbeResult>(this);
  // A row rebuilt or removed meanwhile takes its label, and the result, with it.
  const QPointer<QLabel> label(resultLabel);
  // The order of the checks matters: the pointer comes first because the others read the label.
  // Then follow a label that is hidden but not yet deleted, and one whose address or password was
  // edited during the test.
  connect(watcher, &QFutureWatcher<ProbeResult>::finished, this, [watcher, label, round = testRound(resultLabel)] {
    watcher->deleteLater();
    if (label && !label->property("koboRowGone").toBool() && testRound(label) == round) {
      showResult(label, watcher->result());
    }
  });
  // Read before the task starts and passed as a copy, since working can change while the test
  // runs.
  const QString password = working.koboPasswordFor(ip);
  watcher->setFuture(QtConcurrent::run([ip, password] { return probeKobo(ip, password); }));
}

// A blank or listed address returns early and stays in the field to be corrected; the field is
// cleared only after an address was added.
void SettingsDialog::onKoboAdd() {
  const QString ip = koboAddField->text().trimmed();
  if (ip.isEmpty()) {
    showKoboMessage(QStringLiteral("Enter a Kobo IP address first."), "color: gray");
    return;
  }
  if (working.KoboIps.contains(ip)) {
    showKoboMessage(QStringLiteral("%1 is already listed.").arg(ip), "color: gray");
    return;
  }
  working.KoboIps.append(ip);
  // Any addition fills an empty default, also when other devices are listed, as after the default
  // one was removed.
  if (working.KoboIp.trimmed().isEmpty()) {
    working.KoboIp = ip;
    showKoboMessage(QStringLiteral("Added %1 (default)").arg(ip));
  } else {
    showKoboMessage(QStringLiteral("Added %1").arg(ip));
  }
  koboAddField->clear();
  refreshKoboRows();
}

void SettingsDialog::installStackingFix(QPushButton* button) {
  const QString ip = activeKobo(working);
  if (ip.isEmpty()) {
    showKoboMessage(QStringLiteral("No active Kobo — add an IP first."), "color: gray");
    return;
  }
  // Stays disabled until the watcher reports, so a second click cannot start a parallel
  // installation. The early return above comes before this and leaves the button usable.
  button->setEnabled(false);
  showKoboMessage(QStringLiteral("Installing stacking fix on %1…").arg(ip), "color: gray");
  auto* watcher = new QFutureWatcher<KoboReply>(this);
  // No round is compared here: the message names the device the installation went to, so it stays
  // right if the default changes meanwhile.
  connect(watcher, &QFutureWatcher<KoboReply>::finished, this, [this, watcher, button, ip] {
    watcher->deleteLater();
    button->setEnabled(true);
    const KoboReply reply = watcher->result();
    if (reply.status == KoboStatus::Installed || reply.status == KoboStatus::Already) {
      // A fix that was already there counts as much as a new one. Like the other edits, the flag
      // waits in working for Save.
      working.KoboHandoffPromptDone = true;
      showKoboMessage(reply.status == KoboStatus::Already ? QStringLiteral("Stacking fix already on %1").arg(ip)
                                                          : QStringLiteral("Stacking fix installed on %1").arg(ip),
                      "color: green");
      return;
    }
    // Failed brings its reason in message; for other statuses the device's output has to explain
    // it. The text is cut to 120 characters to keep the message short.
    const QString why = (reply.status == KoboStatus::Failed ? reply.message : reply.output).left(120);
    showKoboMessage(QStringLiteral("Stacking fix failed on %1: %2").arg(ip, why), "color: red");
  });
  const QString password = working.koboPasswordFor(ip);
  watcher->setFuture(QtConcurrent::run([ip, password] { return koboHandoffInstall(ip, password); }));
}
