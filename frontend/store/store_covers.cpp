// Covers for the model: the memory cache of decoded images, the disk cache, at most six core
// fetches at once, and delivery in 120 ms batches. Nothing here changes the model from inside
// its data request: covers reach it only from flushCovers.
#include <QtConcurrent>

#include "library_bridge.h"
#include "shelvix_store.h"

namespace {

std::pair<QString, QImage> runCover(std::shared_ptr<CoverDiskCache> disk, const QString& request, const QString& path) {
  const QByteArray bytes = coreCover(request, path, ShelvixStore::kCoverWidth, ShelvixStore::kCoverHeight);
  // Cached before decoding: the bytes are the core's, whatever we make of them.
  if (!bytes.isEmpty()) disk->put(path, bytes);
  QImage image;
  if (!bytes.isEmpty()) image.loadFromData(bytes);
  return {path, image};
}

}  // namespace

void ShelvixStore::newCoverGeneration() {
  ++coverGeneration_;
  coverMissing_.clear();
}

void ShelvixStore::onCoverNeeded(const QString& path) {
  if (path.isEmpty() || coverInFlight_.contains(path) || coverMissing_.contains(path)) return;
  if (const QImage* hit = coverMemory_.find(path)) {
    const QImage image = *hit;  // a copy: the entry is replaced on its way back in
    onCoverBatch(path, image);
    return;
  }
  QByteArray bytes;
  if (coverDisk_->get(path, bytes)) {
    QImage image;
    if (image.loadFromData(bytes)) {
      onCoverBatch(path, image);
      return;
    }
  }
  if (coverInFlightCount_ < kMaxCoverFetches) fetchCover(path, coverGeneration_);
}

void ShelvixStore::fetchCover(const QString& path, int generation) {
  coverInFlight_.insert(path);
  ++coverInFlightCount_;
  const QString request = settings_.buildLibraryRequest(false, false);
  auto* watcher = new QFutureWatcher<std::pair<QString, QImage>>(this);
  connect(watcher, &QFutureWatcherBase::finished, this,
          [this, watcher, generation] { onCoverFetched(watcher, generation); });
  watcher->setFuture(QtConcurrent::run(&coverPool_, runCover, coverDisk_, request, path));
}

void ShelvixStore::onCoverFetched(QFutureWatcher<std::pair<QString, QImage>>* watcher, int generation) {
  const auto [path, image] = watcher->result();
  watcher->deleteLater();
  coverInFlight_.remove(path);
  --coverInFlightCount_;
  if (generation != coverGeneration_) return;  // its bytes are on disk for the next request
  if (image.isNull()) {
    // Without this every repaint (every hover) would ask the core again.
    coverMissing_.insert(path);
    return;
  }
  onCoverBatch(path, image);
}

void ShelvixStore::onCoverBatch(const QString& path, const QImage& img) {
  if (img.isNull()) return;
  coverMemory_.insert(path, img, img.sizeInBytes());
  // A tile repainted before the flush asks again; its cover is in the batch already.
  if (coverBatchPaths_.contains(path)) return;
  coverBatchPaths_.insert(path);
  coverBatch_.append({path, img});
  if (!coverFlushScheduled_) {
    coverFlushScheduled_ = true;
    QTimer::singleShot(kCoverBatchMs, this, &ShelvixStore::flushCovers);
  }
}

void ShelvixStore::flushCovers() {
  coverFlushScheduled_ = false;
  if (coverBatch_.isEmpty()) return;
  coverBatchPaths_.clear();
  model_.applyCovers(std::exchange(coverBatch_, {}));
}
