// The "Settings" window: edits a copy of the settings (library source, SMB, Kobo devices,
// general options) and hands what changed to the saver it is given on Save. It writes no file
// itself; its library and device tests run on the global thread pool and report Pass or Fail
// beside their buttons.
#pragma once

#include <functional>

#include <QDialog>
#include <QSet>
#include <QString>

#include "app_settings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

// Reserves a result label's width for a bold "Fail", so "Pass" or "Fail" never shifts its row.
void reserveResultWidth(QLabel* label);

class SettingsDialog : public QDialog {
  Q_OBJECT

 public:
  explicit SettingsDialog(AppSettings settings, QWidget* parent = nullptr);

  AppSettings settings() const { return working; }
  // What the user changed here, of the settings the dialog was opened on: only those are saved,
  // so what the store, the window or another process changed while it was open stays.
  SettingsKeys changes() const { return SettingsKeys::changedBetween(opened, working); }
  // Save writes the changes through `save`, which answers why it could not (empty when it
  // could); a failure is said in a message and the dialog stays open with what was typed.
  using Saver = std::function<QString(const AppSettings& edited, const SettingsKeys& changed)>;
  void setSaver(Saver save) { saver = std::move(save); }

 private slots:
  void onSourceChanged();
  void onBrowse();
  void onTestLocal();
  void onTestSmb();
  void onTestDb();
  void onShowPass(bool show);
  void onKoboAdd();
  void onThemeChanged(int i);

 public slots:
  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void runProbe(QLabel* resultLabel);
  void refreshKoboRows();
  void applyLibraryFields();
  void fitToScreen();

  void buildLibraryGroup(QVBoxLayout* content);
  void buildSmbGroup(QVBoxLayout* content);
  void buildKoboGroup(QVBoxLayout* content);
  void buildGeneralGroup(QVBoxLayout* content);
  void addKoboRow(const QString& ip);
  void testKobo(const QString& ip, QLabel* resultLabel);
  void installStackingFix(QPushButton* button);
  void showKoboMessage(const QString& text, const char* styleSheet = nullptr);

  AppSettings opened;
  AppSettings working;
  QRadioButton* smbChoice = nullptr;
  QRadioButton* localChoice = nullptr;
  QLineEdit* localDirField = nullptr;
  QLabel* localResult = nullptr;
  QLineEdit* hostField = nullptr;
  QLineEdit* shareField = nullptr;
  QLineEdit* calibrePathField = nullptr;
  QLineEdit* userField = nullptr;
  QLineEdit* smbPasswordField = nullptr;
  QString smbPasswordHost;  // whose stored password the field was filled with
  bool smbPasswordEdited = false;
  QLineEdit* domainField = nullptr;
  QLabel* smbResult = nullptr;
  QLabel* calibreResult = nullptr;
  QVBoxLayout* koboRows = nullptr;
  QLineEdit* koboAddField = nullptr;
  QLabel* koboMessage = nullptr;
  QComboBox* themePicker = nullptr;
  QCheckBox* updateBox = nullptr;
  QCheckBox* diagBox = nullptr;
  QSet<QString> revealedKoboIps;
  QPushButton* saveButton = nullptr;
  Saver saver;
};
