/*
 * Gathers search criteria from three text fields, two editable pickers and a check box. The
 * constructor starts loadLists, which runs fetchPickerLists on a pool thread and fills the pickers
 * on the dialog's thread once the future finishes; the form can be used meanwhile. submit accepts
 * the dialog as soon as one field holds more than blanks. params reads the widgets directly, so
 * the dialog must still exist when it is called.
 */
#include "search_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtConcurrent>

#include "library_bridge.h"
#include "plain_message.h"

namespace {

// A failed call and an empty listing both give an empty list, so the caller cannot tell them
// apart. A row without a name gives an empty string.
QStringList browseNames(const QString& request, const QString& list) {
  const CoreReply reply = coreBrowse(request, list, false, false);
  QStringList names;
  if (!reply.ok) return names;
  for (const QJsonValue& row : reply.payload.toArray()) names.append(row.toObject().value(QLatin1String("name")).toString());
  return names;
}

QComboBox* picker(QWidget* parent, const QString& name) {
  auto* box = new QComboBox(parent);
  box->setObjectName(name);
  // Editable, so a criterion can be typed before the list arrives, or one that matches no entry.
  box->setEditable(true);
  // Typed text is only a criterion, never a new entry of the list.
  box->setInsertPolicy(QComboBox::NoInsert);
  return box;
}

QLineEdit* field(QWidget* parent, const QString& name) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  return edit;
}

}  // namespace

// The calls run one after the other on the caller's thread; a failure of the first does not stop
// the second.
PickerLists fetchPickerLists(const QString& libraryRequest) {
  PickerLists lists;
  lists.series = browseNames(libraryRequest, QStringLiteral("series"));
  lists.tags = browseNames(libraryRequest, QStringLiteral("tags"));
  return lists;
}

SearchDialog::SearchDialog(const AppSettings& settings, QWidget* parent)
    : QDialog(parent),
      general(field(this, QStringLiteral("general"))),
      title(field(this, QStringLiteral("title"))),
      author(field(this, QStringLiteral("author"))),
      series(picker(this, QStringLiteral("series"))),
      tag(picker(this, QStringLiteral("tag"))),
      expand(new QCheckBox(QStringLiteral("Expand tag to series"), this)),
      libraryRequest(settings.buildLibraryRequest(false, false)) {
  setWindowTitle(QStringLiteral("Search Books"));
  setMinimumWidth(440);
  general->setPlaceholderText(QStringLiteral("Search all fields (e.g. james bond, author:asimov, tag:espionage)"));
  expand->setObjectName(QStringLiteral("expandTag"));
  expand->setChecked(true);

  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("General"), general);
  form->addRow(QStringLiteral("Title"), title);
  form->addRow(QStringLiteral("Author"), author);
  form->addRow(QStringLiteral("Series"), series);
  form->addRow(QStringLiteral("Tag"), tag);
  form->addRow(new QLabel(this), expand);
  layout->addLayout(form);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  ok->setText(QStringLiteral("Search"));
  // Enter in a field presses the default button, so it starts the search.
  ok->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &SearchDialog::submit);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  loadLists();
}

SearchDialog::~SearchDialog() = default;

void SearchDialog::loadLists() {
  // The watcher dies with the dialog, so a late answer reaches nothing; the task keeps its own
  // copy of the request and runs to its end.
  auto* watcher = new QFutureWatcher<PickerLists>(this);
  connect(watcher, &QFutureWatcher<PickerLists>::finished, this, [this, watcher] {
    watcher->deleteLater();
    const PickerLists lists = watcher->result();
    series->addItems(lists.series);
    tag->addItems(lists.tags);
    // Text typed meanwhile goes too, also into a picker whose list came back empty.
    for (QComboBox* box : {series, tag}) {
      // Adding items to an empty box makes the first one current, and its text would become a
      // criterion nobody chose. Index -1 takes that back; where the index is already -1 Qt changes
      // nothing, so the edit text is cleared separately.
      box->setCurrentIndex(-1);
      box->clearEditText();
    }
  });
  watcher->setFuture(QtConcurrent::run(fetchPickerLists, libraryRequest));
}

void SearchDialog::submit() {
  // Blanks count as empty: a title of three spaces starts no search. The check box alone is no
  // criterion either.
  for (const QString& text : {general->text(), title->text(), author->text(), series->currentText(), tag->currentText()}) {
    if (!text.trimmed().isEmpty()) {
      accept();
      return;
    }
  }
  showPlainMessage(this, QMessageBox::Information, QStringLiteral("Search"), QStringLiteral("Fill at least one field."));
}

QJsonObject SearchDialog::params() const {
  return {{QStringLiteral("query"), general->text()},          {QStringLiteral("title"), title->text()},
          {QStringLiteral("author"), author->text()},          {QStringLiteral("series"), series->currentText()},
          {QStringLiteral("tag"), tag->currentText()},         {QStringLiteral("expand_tag"), expand->isChecked()}};
}
