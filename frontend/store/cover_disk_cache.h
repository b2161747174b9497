// The front end's cover cache on disk: one file per cover, named by the SHA-256 of its key,
// holding the bytes the core returned. Bounded by a byte budget; the oldest files by
// modification time go first. Shared by the cover loader (reads) and its workers (writes): a
// file is put in place by a rename, so reads take no lock; writes share only the running total.
#pragma once

#include <utility>

#include <QByteArray>
#include <QHashFunctions>
#include <QMutex>
#include <QString>

// A cover in the caches: the book folder's path and the cover's identity in the library's reply
// (its hash), so that a cover replaced in the library is another entry. Empty when the reply
// gives none: then the path alone names the cover.
struct CoverKey {
  CoverKey(QString path = {}, QString identity = {}) : path(std::move(path)), identity(std::move(identity)) {}

  QString path;
  QString identity;

  bool operator==(const CoverKey&) const = default;
};

inline size_t qHash(const CoverKey& key, size_t seed = 0) { return qHashMulti(seed, key.path, key.identity); }

class CoverDiskCache {
 public:
  // Creates the folder (silently: a cache that cannot be written only misses).
  CoverDiskCache(const QString& dir, qint64 budgetBytes);
  CoverDiskCache(const CoverDiskCache&) = delete;
  CoverDiskCache& operator=(const CoverDiskCache&) = delete;

  // True with the file's bytes when it holds at least one.
  bool get(const CoverKey& key, QByteArray& out);
  // Writes under a temporary name and renames it into place, so a crash never leaves a
  // partial cover to be served; nothing for empty bytes.
  void put(const CoverKey& key, const QByteArray& bytes);
  // Removes the key's file.
  void drop(const CoverKey& key);

  // The SHA-256 in lower-case hex, then ".jpg", of the path's UTF-8 bytes, followed by a NUL
  // byte and the identity's when there is one.
  static QString fileNameFor(const CoverKey& key);
  const QString& folder() const { return dir; }
  // The running total of the files' sizes; -1 before the first write of the run.
  qint64 knownTotal();

 private:
  qint64 evict();  // with the mutex held: the total after eviction

  QString dir;
  qint64 budgetBytes;
  QMutex mutex;  // over totalBytes and the eviction
  qint64 totalBytes = -1;
};

// QStandardPaths' per-user cache location + "/shelvix-covers".
QString coverCacheDir();
