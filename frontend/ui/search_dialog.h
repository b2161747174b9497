// The "Search Books" form. While it is open it loads the library's series and tag names on a
// worker for its two pickers; params() hands the criteria back exactly as typed.
#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QStringList>

#include "app_settings.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

class SearchDialog : public QDialog {
  Q_OBJECT

 public:
  SearchDialog(const AppSettings& settings, QWidget* parent);
  ~SearchDialog() override;

  // {"query","title","author","series","tag": texts as the boxes hold them, "expand_tag": bool}
  QJsonObject params() const;

 private:
  void loadLists();
  void submit();

  QLineEdit* general;
  QLineEdit* title;
  QLineEdit* author;
  QComboBox* series;
  QComboBox* tag;
  QCheckBox* expand;
  QString libraryRequest;
};

struct PickerLists {
  QStringList series;
  QStringList tags;
};

// The two lists of one library, in the core's order; a failed call leaves its list empty.
// Blocks on the core: call it on a worker thread.
PickerLists fetchPickerLists(const QString& libraryRequest);
