// Asks the update site for the published version and offers the download page when it is a
// newer version number. A silent check speaks only when there is an offer; a manual check
// always answers. Destroying the checker drops its pending checks without a word.
#pragma once

#include <QObject>
#include <QUrl>

#include "app_info.h"

class QNetworkAccessManager;
class QNetworkReply;
class QWidget;

class UpdateChecker : public QObject {
  Q_OBJECT

 public:
  explicit UpdateChecker(QObject* parent = nullptr);
  ~UpdateChecker() override;

  // Starts one check and returns at once; several may be in flight.
  void check(QWidget* parent, bool silent);

 private:
  void finished(QNetworkReply* reply, QWidget* parent, bool silent);

  QNetworkAccessManager* network;
};

// One of the update site's addresses (kVersionUrl, kDownloadUrl, kChangelogUrl), on the origin
// set for tests when there is one.
QUrl updateSiteUrl(const char* address);

// Test seam: an origin such as "https://127.0.0.1:4443" in place of kUpdateSite; empty restores it.
void setUpdateSiteForTesting(const QString& origin);

// True for a short version text made of numbers and dots, such as "1.07".
bool isVersionText(const QString& text);
// True when published is a version text greater than kAppVersion, compared number by number
// with missing or trailing zero parts ignored ("1.07.0" and "1.7" are both "1.07").
bool isNewerVersion(const QString& published);
