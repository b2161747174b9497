// Test support: what a window under test shows and opens. ModalCatcher answers the modal
// windows (message boxes, offers) it runs with exec(): each one is recorded once, then handed
// to the action, which closes it. UrlSink stands in for the desktop's browser.
#pragma once

#include <functional>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

class QWidget;

struct SeenModal {
  QString className;
  QString title;
  QString text;  // a message box's text, else the texts of the window's labels, one per line
};

class ModalCatcher : public QObject {
  Q_OBJECT

 public:
  // The default action rejects the window (Escape).
  explicit ModalCatcher(std::function<void(QWidget*)> action = {});

  QList<SeenModal> seen;

  // Waits until `count` modal windows have been seen, or the time is up.
  bool waitFor(int count, int timeoutMs = 10000);

 private:
  void poll();

  std::function<void(QWidget*)> action;
  QPointer<QWidget> last;
  QTimer timer;
};

// Clicks the push button of the window whose text is `text`; false when there is none.
bool clickButton(QWidget* window, const QString& text);

// Install with QDesktopServices::setUrlHandler(scheme, &sink, "open").
class UrlSink : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> opened;

 public slots:
  void open(const QUrl& url) { opened.append(url); }
};
