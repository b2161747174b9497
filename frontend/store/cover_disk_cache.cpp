#include "cover_disk_cache.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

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
  QMutexLocker lock(&mutex);
  QFile file(dir + QLatin1Char('/') + fileNameFor(key));
  if (!file.open(QIODevice::ReadOnly)) return false;
  out = file.readAll();
  return !out.isEmpty();
}

void CoverDiskCache::put(const CoverKey& key, const QByteArray& bytes) {
  if (bytes.isEmpty()) return;
  QMutexLocker lock(&mutex);
  const QString name = dir + QLatin1Char('/') + fileNameFor(key);
  const QFileInfo old(name);
  const qint64 oldSize = old.exists() ? old.size() : 0;
  QSaveFile file(name);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(bytes);
  if (!file.commit()) return;
  if (totalBytes < 0) {
    totalBytes = evict();
  } else {
    totalBytes += bytes.size() - oldSize;
  }
  if (totalBytes > budgetBytes) totalBytes = evict();
}

void CoverDiskCache::drop(const CoverKey& key) {
  QMutexLocker lock(&mutex);
  QFile file(dir + QLatin1Char('/') + fileNameFor(key));
  const qint64 size = file.size();
  if (file.remove() && totalBytes >= 0) totalBytes -= size;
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
