/*
 * Writes diagnostic lines by two separate routes. ErrorLog::append adds a line to errors.log and
 * trims the file in the same locked step, while traceLoad appends to a file in the temporary
 * folder with no lock, through raw system calls. describeLibrarySource and setAsideLine only
 * compose text for such lines.
 */
#include "error_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

namespace {

// Each break becomes its own blank, so "a\r\nb" ends up with two between a and b. An entry thus
// stays on one line, which lets trim cut between entries.
QString oneLine(const QString& text) {
  QString out = text;
  out.replace(QLatin1Char('\n'), QLatin1Char(' '));
  out.replace(QLatin1Char('\r'), QLatin1Char(' '));
  return out.trimmed();
}

std::atomic<int> traceCalls{0};

}  // namespace

ErrorLog::ErrorLog(const QString& folder, qint64 capBytes)
    : path(folder + QStringLiteral("/errors.log")), capBytes(capBytes) {
  QDir().mkpath(folder);
}

void ErrorLog::append(const QString& category, const QString& message) {
  // Held through trim as well: a line added by another thread between its read and its rewrite
  // would be lost.
  QMutexLocker lock(&mutex);
  QFile file(path);
  if (!file.open(QIODevice::Append | QIODevice::Text)) return;
  // One arg call fills the three places in a single pass, so a %1 inside a message stays as text.
  const QString line = QStringLiteral("%1 [%2] %3\n")
                           .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs), oneLine(category),
                                oneLine(message));
  file.write(line.toUtf8());
  // Flushes the line to the file, which trim opens and measures anew.
  file.close();
  trim();
}

void ErrorLog::trim() {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return;
  const qint64 size = file.size();
  if (size <= capBytes) return;
  const QByteArray bytes = file.readAll();
  file.close();
  // Going well below the cap spares a rewrite at every append. With a cap of 262144, keep is
  // 196608, and a file of 262200 bytes is searched for a line feed from offset 65592.
  const qint64 keep = capBytes * 3 / 4;
  // Cut after the first line feed in the kept window, but never after the final one: that
  // would drop the line just written along with everything else.
  qsizetype cut = bytes.indexOf('\n', qsizetype(size - keep));
  if (cut == bytes.size() - 1) cut = -1;
  const QByteArray rest = cut >= 0 ? bytes.mid(cut + 1) : bytes.right(qsizetype(keep));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
  file.write(rest);
}

QString dataFolderPath() { return QFileInfo(settingsFilePath()).absolutePath(); }

QString describeLibrarySource(const AppSettings& s) {
  if (s.LibrarySource == QLatin1String("local")) return QStringLiteral("local dir=") + s.LocalLibraryDir;
  const SmbServer* server = s.firstSmbServer();
  if (!server || server->Host.trimmed().isEmpty()) return QStringLiteral("smb (unconfigured)");
  const SmbShare share = server->Shares.isEmpty() ? SmbShare{} : server->Shares.first();
  return QStringLiteral("smb host=%1 share=%2 path=%3 user=%4")
      .arg(server->Host, share.Name, share.CalibreMetadataPath, server->User);
}

void logStartupLine(ErrorLog& log, const QString& version, const AppSettings& settings) {
  log.append(QStringLiteral("startup"),
             QStringLiteral("Shelvix %1 Qt %2 %3 %4 source %5")
                 .arg(version, QString::fromLatin1(qVersion()), QSysInfo::prettyProductName(),
                      QSysInfo::currentCpuArchitecture(), describeLibrarySource(settings)));
}

QString setAsideLine(const SetAsideSettings& aside) {
  if (aside.movedTo.isEmpty()) {
    return QStringLiteral("%1 could not be read (%2) and was not moved aside (%3); the defaults are used and it is not "
                          "written over")
        .arg(aside.path, aside.reason, aside.moveError);
  }
  return QStringLiteral("%1 could not be read (%2); it was moved to %3 and the defaults are used")
      .arg(aside.path, aside.reason, aside.movedTo);
}

void traceLoad(const QString& line) {
  // fetch_add gives the count before this call, so 0 to 1999 pass; a call that then fails to open
  // the file has still used its turn.
  if (traceCalls.fetch_add(1) >= kTraceLineLimit) return;
  const QByteArray path = QFile::encodeName(QDir::tempPath() + QStringLiteral("/qt-sort.txt"));
  // The temporary folder is shared with other users: never follow a link planted there, never
  // wait on a FIFO planted there, and never write into a file someone else owns.
  const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st{};
  // Asked of the open descriptor, not the path, so the file checked is the file written.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    const QByteArray text =
        (QDateTime::currentDateTime().toString(QStringLiteral("MM-dd hh:mm:ss.zzz ")) + line + QLatin1Char('\n'))
            .toUtf8();
    [[maybe_unused]] const auto written = ::write(fd, text.constData(), size_t(text.size()));
  }
  ::close(fd);
}
