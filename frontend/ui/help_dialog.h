// The built-in user guide in a text browser. "shelvix:close" closes the window, web links go
// to the desktop's browser, and the page's own links and anchors stay in the window.
#pragma once

#include <QDialog>

class QTextBrowser;

inline constexpr auto kHelpPageUrl = "qrc:/shelvix/help.html";

class HelpDialog : public QDialog {
  Q_OBJECT

 public:
  explicit HelpDialog(QWidget* parent);

 private:
  void follow(const QUrl& link);

  QTextBrowser* browser;
};
