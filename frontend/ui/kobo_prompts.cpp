/*
 * Builds the Kobo message boxes and the size text inside them. The question functions block in
 * exec() and turn the user's choice into a bool, so a caller can act on the answer in its next
 * statement.
 */
#include "kobo_prompts.h"

#include <algorithm>

#include <QMessageBox>
#include <QPushButton>

#include "plain_message.h"

QString sizeText(qint64 bytes) {
  // Whole kilobytes, rounded down but never to zero: 500 bytes give "1 KB", and exactly 1048576
  // bytes still give "1024 KB".
  if (bytes <= 1048576) return QStringLiteral("%1 KB").arg(std::max<qint64>(1, bytes / 1024));
  return QStringLiteral("%1 MB").arg(double(bytes) / 1048576.0, 0, 'f', 1);
}

QString syncQuestion(qint64 size) {
  if (size < 0) return QStringLiteral("Sync this book to Kobo via WiFi? (size unknown)");
  return QStringLiteral("Sync this %1 book to Kobo via WiFi?").arg(sizeText(size));
}

bool askToSyncMissingBook(QWidget* parent, const QString& message, qint64 sizeBytes) {
  QMessageBox box(QMessageBox::Question, QStringLiteral("Not on Kobo"),
                  message + QStringLiteral("\n\n") + syncQuestion(sizeBytes), QMessageBox::Ok | QMessageBox::Cancel,
                  parent);
  box.setObjectName(QStringLiteral("syncOfferBox"));
  // The message is joined in from outside, so it is shown literally, even where it looks like
  // markup.
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::NoButton);
  return box.exec() == QMessageBox::Ok;
}

bool askToInstallStackingFix(QWidget* parent) {
  QMessageBox box(QMessageBox::Question, QStringLiteral("KOReader stacking fix"),
                  QStringLiteral("KOReader can pile up reader instances when opening book after book. Install a tiny, "
                                 "reversible fix on the Kobo so each new book replaces the last? Reading goes ahead "
                                 "either way."),
                  QMessageBox::NoButton, parent);
  box.setObjectName(QStringLiteral("handoffBox"));
  QPushButton* install = box.addButton(QStringLiteral("Install"), QMessageBox::AcceptRole);
  box.addButton(QStringLiteral("Not Now"), QMessageBox::RejectRole);
  box.exec();
  // Buttons added by text have no standard button code to compare with, so the answer is read from
  // the button that was clicked.
  return box.clickedButton() == install;
}

void showKoboFailure(QWidget* parent, const QString& message) {
  showPlainMessage(parent, QMessageBox::Warning, QStringLiteral("Kobo"), message);
}
