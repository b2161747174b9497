// Test helper: reads settings.json as a new start of the program would and prints the stored
// passwords it can read, as one JSON object {"Passwords":{...},"KoboPasswords":{...}}.
#include <cstdio>

#include <QCoreApplication>
#include <QJsonDocument>

#include "app_settings.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  setApplicationNames();
  const AppSettings s = loadSettings();
  const QJsonObject out{{"Passwords", s.Passwords}, {"KoboPasswords", s.KoboPasswords}};
  std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
  return 0;
}
