/*
 * Fetches the published version text, compares it with kAppVersion and turns the result into an
 * offer, a message or silence. check() starts the request and finished() handles its reply later
 * from the event loop, where errors come first, then a newer version, and only then the answers a
 * silent check keeps to itself. Every address passes through updateSiteUrl, so one process-wide
 * origin redirects both requests and opened pages.
 */
#include "update_checker.h"

#include <algorithm>

#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "plain_message.h"

namespace {

QString& testOrigin() {
  static QString origin;
  return origin;
}

// Counts the whole text, dots included: "1.9999999999" has 12 characters and passes.
constexpr int kMaxVersionLength = 20;

const QString kCheckTitle = QStringLiteral("Check for Updates");

// Blocks in a nested event loop until the dialog closes; the dialog lives on the stack and owns
// its widgets.
void offerUpdate(QWidget* parent, const QString& version) {
  QDialog offer(parent);
  offer.setWindowTitle(QStringLiteral("Shelvix Update"));
  auto* layout = new QVBoxLayout(&offer);
  auto* label = new QLabel(QStringLiteral("Marvek Shelvix version %1 is ready. Download?").arg(version), &offer);
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(QStringLiteral("offerText"));
  layout->addWidget(label);
  auto* buttons = new QDialogButtonBox(&offer);
  QPushButton* yes = buttons->addButton(QStringLiteral("Yes"), QDialogButtonBox::AcceptRole);
  QPushButton* no = buttons->addButton(QStringLiteral("No"), QDialogButtonBox::RejectRole);
  QPushButton* changelog = buttons->addButton(QStringLiteral("Changelog"), QDialogButtonBox::ActionRole);
  layout->addWidget(buttons);
  // The button box's own accepted and rejected signals are not connected, so each button's handler
  // has to close the dialog itself.
  QObject::connect(yes, &QPushButton::clicked, &offer, [&offer] {
    QDesktopServices::openUrl(updateSiteUrl(kDownloadUrl));
    offer.accept();
  });
  QObject::connect(no, &QPushButton::clicked, &offer, &QDialog::reject);
  QObject::connect(changelog, &QPushButton::clicked, &offer, [&offer] {
    QDesktopServices::openUrl(updateSiteUrl(kChangelogUrl));
    offer.reject();
  });
  offer.exec();
}

// A part's digits without leading zeros, so that parts of any length compare exactly.
QStringView significant(QStringView part) {
  while (part.size() > 1 && part.front() == QLatin1Char('0')) part = part.mid(1);
  // The last digit always stays: "07" gives "7" and "00" gives "0".
  return part;
}

// Number by number, a missing part counting as 0: "1.07.0" is "1.07", and "1.7" is "1.07" too.
int compareVersions(const QString& a, const QString& b) {
  // Named lists, because the views taken in the loop point into their strings.
  const QStringList x = a.split(QLatin1Char('.')), y = b.split(QLatin1Char('.'));
  for (qsizetype i = 0; i < std::max(x.size(), y.size()); ++i) {
    const QStringView p = significant(i < x.size() ? QStringView(x[i]) : QStringView(u"0"));
    const QStringView q = significant(i < y.size() ? QStringView(y[i]) : QStringView(u"0"));
    // Without leading zeros the longer number is the larger, so "10" beats "7"; at equal length,
    // text order is number order.
    if (p.size() != q.size()) return p.size() < q.size() ? -1 : 1;
    if (const int c = p.compare(q)) return c;
  }
  return 0;
}

void couldNotReach(QWidget* parent, const QString& reason) {
  showPlainMessage(parent, QMessageBox::Warning, kCheckTitle,
                   QStringLiteral("Could not reach %1:\n%2").arg(updateSiteUrl(kVersionUrl).toString(), reason));
}

}  // namespace

QUrl updateSiteUrl(const char* address) {
  QString text = QString::fromLatin1(address);
  if (!testOrigin().isEmpty()) text.replace(QString::fromLatin1(kUpdateSite), testOrigin());
  return QUrl(text);
}

void setUpdateSiteForTesting(const QString& origin) { testOrigin() = origin; }

bool isVersionText(const QString& text) {
  if (text.isEmpty() || text.size() > kMaxVersionLength) return false;
  for (const QString& part : text.split(QLatin1Char('.'))) {
    // A leading, trailing or doubled dot leaves an empty part.
    if (part.isEmpty()) return false;
    for (QChar c : part)
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return true;
}

bool isNewerVersion(const QString& published) {
  // The validity test comes first because compareVersions expects parts made only of digits.
  return isVersionText(published) && compareVersions(published, QString::fromLatin1(kAppVersion)) > 0;
}

UpdateChecker::UpdateChecker(QObject* parent) : QObject(parent), network(new QNetworkAccessManager(this)) {}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::check(QWidget* parent, bool silent) {
  QNetworkReply* reply = network->get(QNetworkRequest(updateSiteUrl(kVersionUrl)));
  // A parent widget that goes first takes the answer with it.
  QPointer<QWidget> owner(parent);
  // With this as the context object, destroying the checker removes the connection. The raw parent
  // is only tested for null, never dereferenced: it tells a check started without a parent, which
  // still answers, from one whose parent has since been destroyed.
  connect(reply, &QNetworkReply::finished, this, [this, reply, owner, parent, silent] {
    if (parent && !owner) {
      reply->deleteLater();
      return;
    }
    finished(reply, owner, silent);
  });
}

void UpdateChecker::finished(QNetworkReply* reply, QWidget* parent, bool silent) {
  // Covers every return below; the deletion is deferred, so the reply can still be read here.
  reply->deleteLater();
  // An HTTP status such as 404 is an error here too, not only a failed connection.
  if (reply->error() != QNetworkReply::NoError) {
    if (!silent) couldNotReach(parent, reply->errorString());
    return;
  }
  const QString published = QString::fromUtf8(reply->readAll()).trimmed();
  if (isNewerVersion(published)) {
    offerUpdate(parent, published);
    return;
  }
  // Stands after the offer, which a silent check does make, and before the messages it must not
  // show.
  if (silent) return;
  // A captive portal's page or any other text is no answer from the update site.
  if (!published.isEmpty() && !isVersionText(published)) {
    couldNotReach(parent, QStringLiteral("the reply is not a version number"));
    return;
  }
  showPlainMessage(parent, QMessageBox::Information, kCheckTitle,
                   QStringLiteral("Marvek Shelvix %1 is up to date.").arg(QString::fromLatin1(kAppVersion)));
}
