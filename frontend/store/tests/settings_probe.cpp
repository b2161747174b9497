// Test helper: reads settings.json as a new start of the program would and prints the stored
// passwords it can read, as one JSON object {"Passwords":{...},"KoboPasswords":{...}}. With
// "--hold-lock" it is another process in the middle of a save: it takes the settings' lock,
// prints "held" and keeps the lock until it is killed.
#include <cstdio>
#include <cstring>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QThread>

#include "app_settings.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  setApplicationNames();
  if (argc > 1 && std::strcmp(argv[1], "--hold-lock") == 0) {
    QDir().mkpath(QFileInfo(settingsFilePath()).absolutePath());
    QLockFile lock(settingsLockFilePath());
    if (!lock.lock()) return 1;
    std::fputs("held\n", stdout);
    std::fflush(stdout);
    for (;;) QThread::sleep(60);
  }
  const AppSettings s = loadSettings();
  const QJsonObject out{{"Passwords", s.Passwords}, {"KoboPasswords", s.KoboPasswords}};
  std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
  return 0;
}
