/*
 * Both kinds of save go through one write, which logs a file set aside, and differ in which
 * failures they then log.
 */
#include "settings_writer.h"

namespace {

const QString kCategory = QStringLiteral("settings");

}  // namespace

SettingsSave SettingsWriter::write(const AppSettings& settings, const SettingsKeys& keys) {
  SettingsSave saved = writeSettings(settings, keys);
  // Does not look at ok(), so a file set aside is logged even when the save itself failed.
  if (saved.setAside) log.append(kCategory, setAsideLine(*saved.setAside));
  return saved;
}

QString SettingsWriter::failureLine(const SettingsKeys& keys, const QString& error) const {
  return QStringLiteral("%1 not saved: %2").arg(keys.names(), error);
}

QString SettingsWriter::save(const AppSettings& settings, const SettingsKeys& keys) {
  const SettingsSave saved = write(settings, keys);
  if (!saved.ok()) log.append(kCategory, failureLine(keys, saved.error));
  return saved.error;
}

void SettingsWriter::saveQuietly(const AppSettings& settings, const SettingsKeys& keys) {
  const SettingsSave saved = write(settings, keys);
  if (!saved.ok() && saved.error != quietFailure) log.append(kCategory, failureLine(keys, saved.error));
  // A success empties this, so the same failure is logged anew after it; a failure with another
  // text is logged at once.
  quietFailure = saved.error;
}
