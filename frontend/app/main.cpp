// The program: the self-test, or the application with its main window.
#include <QApplication>
#include <QIcon>

#include "main_window.h"
#include "self_test.h"
#include "shelvix_store.h"
#include "theme.h"

int main(int argc, char** argv) {
  if (wantsSelfTest(argc, argv)) return selfTest();

  QApplication app(argc, argv);
  setApplicationNames();
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/shelvix/appicon.ico")));
  // The store outlives the window and its dialogs; both go before the application object, whose
  // end waits for the pool's running core calls. Results still pending go with the store. It
  // reads the settings file, once: the theme is taken from what it read.
  ShelvixStore store;
  applyTheme(store.settings().ThemePreference);
  MainWindow window(store);
  window.show();
  return app.exec();
}
