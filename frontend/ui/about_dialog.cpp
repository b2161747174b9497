/*
 * Builds the whole about box in its constructor, as one fixed-size column of labels and buttons
 * filled from the constants in app_info.h. No widget is kept in a member: the dialog owns them as
 * their parent, and the connections and the link label carry out what happens later. The website
 * and the donation page open outside the program, while an update check runs as a child of the
 * dialog.
 */
#include "about_dialog.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app_info.h"
#include "update_checker.h"

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("About Marvek Shelvix"));
  setFixedSize(380, 340);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);

  auto* name = new QLabel(QStringLiteral("Marvek Shelvix"), this);
  name->setAlignment(Qt::AlignCenter);
  QFont nameFont = name->font();
  nameFont.setPointSize(15);
  nameFont.setWeight(QFont::Bold);
  name->setFont(nameFont);
  layout->addWidget(name);

  auto* version = new QLabel(QStringLiteral("Version ") + QString::fromLatin1(kAppVersion), this);
  version->setObjectName(QStringLiteral("version"));
  version->setAlignment(Qt::AlignCenter);
  version->setStyleSheet(QStringLiteral("color: gray"));
  layout->addWidget(version);

  const QUrl site(QString::fromLatin1(kWebsiteUrl));
  // Both values go in through a single arg() call: with chained calls a percent escape in the
  // encoded address, such as %20, would be taken for a placeholder. The reader sees only the host.
  auto* link = new QLabel(QStringLiteral("<a href=\"%1\">%2</a>").arg(site.toString(QUrl::FullyEncoded), site.host()), this);
  link->setObjectName(QStringLiteral("website"));
  link->setTextFormat(Qt::RichText);
  link->setAlignment(Qt::AlignCenter);
  // Without this a click would only emit linkActivated, which nothing here handles.
  link->setOpenExternalLinks(true);
  layout->addWidget(link);

  auto* pitch = new QLabel(QStringLiteral("Donations defray server costs and fund development."), this);
  pitch->setAlignment(Qt::AlignCenter);
  pitch->setWordWrap(true);
  layout->addWidget(pitch);

  auto* donate = new QPushButton(this);
  donate->setObjectName(QStringLiteral("donate"));
  donate->setIcon(QIcon(QStringLiteral(":/shelvix/donatel.png")));
  donate->setIconSize(QSize(190, 20));
  donate->setFlat(true);
  donate->setCursor(Qt::PointingHandCursor);
  donate->setToolTip(QStringLiteral("Donate via PayPal"));
  donate->setAutoDefault(false);  // Enter must not open the browser
  layout->addWidget(donate, 0, Qt::AlignHCenter);
  connect(donate, &QPushButton::clicked, this, [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(kDonateUrl))); });

  auto* check = new QPushButton(QStringLiteral("Check for Updates"), this);
  check->setObjectName(QStringLiteral("checkForUpdates"));
  // Push buttons in a dialog are auto-default unless told otherwise, so Enter could start a check.
  check->setAutoDefault(false);
  layout->addWidget(check, 0, Qt::AlignHCenter);
  // Each press is its own check; the box's closing takes any unanswered one with it.
  connect(check, &QPushButton::clicked, this, [this] { (new UpdateChecker(this))->check(this, false); });

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  layout->addWidget(buttons, 0, Qt::AlignHCenter);
  // Close has the reject role, so the button box emits rejected, and the dialog ends as it does on
  // Escape.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}
