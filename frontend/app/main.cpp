// The program: the self-test, or the application with its main window.
#include <QApplication>
#include <QIcon>

#include "app_settings.h"
#include "main_window.h"
#include "self_test.h"
#include "shelvix_store.h"
#include "theme.h"

int main(int argc, char** argv) {
  if (wantsSelfTest(argc, argv)) return selfTest();

  QApplication app(argc, argv);
  setApplicationNames();
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/shelvix/appicon.ico")));
  applyTheme(loadSettings().ThemePreference);

  // The store outlives the window and its dialogs; both go before the application object, whose
  // end waits for the pool's running core calls. Results still pending go with the store.
  ShelvixStore store;
  MainWindow window(store);
  window.show();
  return app.exec();
}
