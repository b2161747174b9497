// The front end's cover cache on disk: one file per cover path, named by the SHA-256 of the
// path, holding the bytes the core returned. Bounded by a byte budget; the oldest files by
// modification time go first. Shared by the store (reads) and its cover workers (writes).
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>

class CoverDiskCache {
 public:
  // Creates the folder (silently: a cache that cannot be written only misses).
  CoverDiskCache(const QString& dir, qint64 budgetBytes);
  CoverDiskCache(const CoverDiskCache&) = delete;
  CoverDiskCache& operator=(const CoverDiskCache&) = delete;

  // True with the file's bytes when it holds at least one.
  bool get(const QString& path, QByteArray& out);
  // Writes under a temporary name and renames it into place, so a crash never leaves a
  // partial cover to be served; nothing for empty bytes.
  void put(const QString& path, const QByteArray& bytes);

  // The SHA-256 of the path's UTF-8 bytes in lower-case hex, then ".jpg".
  static QString fileNameFor(const QString& path);
  const QString& folder() const { return dir; }
  // The running total of the files' sizes; -1 before the first write of the run.
  qint64 knownTotal();

 private:
  qint64 evict();  // with the mutex held: the total after eviction

  QString dir;
  qint64 budgetBytes;
  QMutex mutex;
  qint64 totalBytes = -1;
};

// QStandardPaths' per-user cache location + "/shelvix-covers".
QString coverCacheDir();
