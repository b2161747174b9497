// The store's writes of settings.json (see writeSettings: each changes only what it is about)
// and what errors.log says of them. A save someone waits for, the settings dialog's, logs every
// failure and returns it; a save no one waits for (the window's geometry and view, the end of
// the stacking-fix offer) logs a failure once, until a save succeeds again, not at every move
// of the window. A file found in settings.json's place that was not settings is logged too.
#pragma once

#include <QString>

#include "app_settings.h"
#include "error_log.h"

class SettingsWriter {
 public:
  explicit SettingsWriter(ErrorLog& log) : log(log) {}
  SettingsWriter(const SettingsWriter&) = delete;
  SettingsWriter& operator=(const SettingsWriter&) = delete;

  // Why nothing was written, naming the file; empty when it was.
  QString save(const AppSettings& settings, const SettingsKeys& keys);
  void saveQuietly(const AppSettings& settings, const SettingsKeys& keys);

 private:
  SettingsSave write(const AppSettings& settings, const SettingsKeys& keys);
  QString failureLine(const SettingsKeys& keys, const QString& error) const;

  ErrorLog& log;
  QString quietFailure;  // the last failure of a quiet save, logged already
};
