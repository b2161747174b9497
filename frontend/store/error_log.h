// errors.log beside settings.json (capped, trimmed from the front) and the trace file of the
// library loads in the temporary folder. Neither ever carries a password.
#pragma once

#include <QMutex>
#include <QString>

#include "app_settings.h"

inline constexpr qint64 kErrorLogCapBytes = 262144;

class ErrorLog {
 public:
  // Creates the folder; a failure shows only as lines that are not written.
  ErrorLog(const QString& folder, qint64 capBytes);
  ErrorLog(const ErrorLog&) = delete;
  ErrorLog& operator=(const ErrorLog&) = delete;

  // One line "<local ISO time with ms> [category] message"; line breaks become blanks.
  void append(const QString& category, const QString& message);
  QString filePath() const { return path; }

 private:
  void trim();

  QString path;
  qint64 capBytes;
  QMutex mutex;
};

// The folder of settings.json, errors.log's folder too.
QString dataFolderPath();

QString describeLibrarySource(const AppSettings& settings);
void logStartupLine(ErrorLog& log, const QString& version, const AppSettings& settings);
// What became of a settings file that was not settings, with both paths.
QString setAsideLine(const SetAsideSettings& aside);

// Appends a time-stamped line to qt-sort.txt in the temporary folder, at most 2,000 per process.
// The file is opened without following a link and used only when it is the user's own.
void traceLoad(const QString& line);
inline constexpr int kTraceLineLimit = 2000;
