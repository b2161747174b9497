/*
 * Runs a small window around one text browser and routes its clicks by hand. The constructor turns
 * off the browser's own link handling and connects the click signal before it loads the page, so a
 * click is acted on in follow() and nowhere else.
 */
#include "help_dialog.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QTextBrowser>
#include <QVBoxLayout>

HelpDialog::HelpDialog(QWidget* parent) : QDialog(parent), browser(new QTextBrowser(this)) {
  setWindowTitle(QStringLiteral("Marvek Shelvix Help"));
  resize(760, 600);
  auto* layout = new QVBoxLayout(this);
  browser->setObjectName(QStringLiteral("helpBrowser"));
  // Every link comes to follow(), which decides where it opens.
  browser->setOpenLinks(false);
  browser->setOpenExternalLinks(false);
  connect(browser, &QTextBrowser::anchorClicked, this, &HelpDialog::follow);
  layout->addWidget(browser);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  browser->setSource(QUrl(QString::fromLatin1(kHelpPageUrl)));
}

void HelpDialog::follow(const QUrl& link) {
  if (link.toString() == QLatin1String("shelvix:close")) {
    accept();
    return;
  }
  const QString scheme = link.scheme();
  // An anchor such as "#sync" has no scheme and counts as relative. Resolved against the current
  // page it becomes qrc:/shelvix/help.html#sync.
  if (link.isRelative() || scheme == QLatin1String("file") || scheme == QLatin1String("qrc")) {
    browser->setSource(browser->source().resolved(link));
    return;
  }
  QDesktopServices::openUrl(link);
}
