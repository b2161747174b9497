#include "cover_disk_cache.h"

#include <filesystem>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace {

// A temporary file left by a write that never finished (a crash) is removed once it is this old;
// a younger one may belong to a write in progress in another process.
constexpr qint64 kLeftoverAgeSecs = 600;

}  // namespace

CoverDiskCache::CoverDiskCache(const QString& dir, qint64 budgetBytes) : dir(dir), budgetBytes(budgetBytes) {
  QDir().mkpath(dir);
}

QString CoverDiskCache::fileNameFor(const CoverKey& key) {
  QByteArray named = key.path.toUtf8();
  if (!key.identity.isEmpty()) named += '\0' + key.identity.toUtf8();
  return QString::fromLatin1(QCryptographicHash::hash(named, QCryptographicHash::Sha256).toHex()) +
         QStringLiteral(".jpg");
}

bool CoverDiskCache::get(const CoverKey& key, QByteArray& out) {
  // No lock: a file is put in place whole, by a rename, so a read never waits on a write.
  QFile file(dir + QLatin1Char('/') + fileNameFor(key));
  if (!file.open(QIODevice::ReadOnly)) return false;
  out = file.readAll();
  return !out.isEmpty();
}

void CoverDiskCache::put(const CoverKey& key, const QByteArray& bytes) {
  if (bytes.isEmpty()) return;
  const QString name = dir + QLatin1Char('/') + fileNameFor(key);
  // Written beside and renamed into place, with no flush to the disk: after a crash a cover is
  // whole or absent, and a missing one is fetched again.
  QTemporaryFile file(name + QStringLiteral(".XXXXXX"));
  file.setAutoRemove(false);
  if (!file.open()) return;
  const bool written = file.write(bytes) == bytes.size();
  file.close();
  const qint64 oldSize = QFileInfo(name).size();  // 0 when there is none
  std::error_code failed;
  if (written) {
    const auto path = [](const QString& n) { return std::filesystem::path(QFile::encodeName(n).toStdString()); };
    std::filesystem::rename(path(file.fileName()), path(name), failed);  // replaces an older file
  }
  if (!written || failed) {
    QFile::remove(file.fileName());
    return;
  }
  // Only the bookkeeping is shared.
  QMutexLocker lock(&mutex);
  if (totalBytes < 0) {
    totalBytes = evict();
  } else {
    totalBytes += bytes.size() - oldSize;
  }
  if (totalBytes > budgetBytes) totalBytes = evict();
}

void CoverDiskCache::drop(const CoverKey& key) {
  QFile file(dir + QLatin1Char('/') + fileNameFor(key));
  const qint64 size = file.size();
  if (!file.remove()) return;
  QMutexLocker lock(&mutex);
  if (totalBytes >= 0) totalBytes -= size;
}

qint64 CoverDiskCache::knownTotal() {
  QMutexLocker lock(&mutex);
  return totalBytes;
}

qint64 CoverDiskCache::evict() {
  QDir folder(dir);
  const QDateTime leftoverBefore = QDateTime::currentDateTime().addSecs(-kLeftoverAgeSecs);
  for (const QFileInfo& tmp : folder.entryInfoList({QStringLiteral("*.jpg.*")}, QDir::Files | QDir::Hidden)) {
    if (tmp.lastModified() < leftoverBefore) QFile::remove(tmp.filePath());
  }
  const QFileInfoList files = folder.entryInfoList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Time);  // newest first
  qint64 total = 0;
  for (const QFileInfo& f : files) total += f.size();
  for (auto it = files.crbegin(); it != files.crend() && total > budgetBytes; ++it) {
    total -= it->size();
    QFile::remove(it->filePath());
  }
  return total;
}

QString coverCacheDir() {
  return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/shelvix-covers");
}
