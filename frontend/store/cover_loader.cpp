#include "cover_loader.h"

#include <QTimer>
#include <QtConcurrent>

#include "library_bridge.h"

namespace {

std::pair<QString, QImage> runCover(std::shared_ptr<CoverDiskCache> disk, const QString& request, const QString& path) {
  const QByteArray bytes = coreCover(request, path, CoverLoader::kWidth, CoverLoader::kHeight);
  // Cached before decoding: the bytes are the core's, whatever we make of them.
  if (!bytes.isEmpty()) disk->put(path, bytes);
  QImage image;
  if (!bytes.isEmpty()) image.loadFromData(bytes);
  return {path, image};
}

}  // namespace

CoverLoader::CoverLoader(BookModel& model, const AppSettings& settings, QObject* parent)
    : QObject(parent),
      model(model),
      settings(settings),
      disk(std::make_shared<CoverDiskCache>(coverCacheDir(), kDiskBytes)) {
  pool.setMaxThreadCount(kMaxFetches);
  connect(&model, &BookModel::coverNeeded, this, &CoverLoader::onCoverNeeded);
}

CoverLoader::~CoverLoader() = default;

void CoverLoader::newGeneration() {
  ++gen;
  missing.clear();
}

void CoverLoader::onCoverNeeded(const QString& path) {
  if (path.isEmpty() || inFlightPaths.contains(path) || missing.contains(path)) return;
  if (const QImage* hit = memory.find(path)) {
    const QImage image = *hit;  // a copy: the entry is replaced on its way back in
    deliver(path, image);
    return;
  }
  QByteArray bytes;
  if (disk->get(path, bytes)) {
    QImage image;
    if (image.loadFromData(bytes)) {
      deliver(path, image);
      return;
    }
  }
  if (inFlightCount < kMaxFetches) fetch(path);
}

void CoverLoader::fetch(const QString& path) {
  inFlightPaths.insert(path);
  ++inFlightCount;
  const QString request = settings.buildLibraryRequest(false, false);
  auto* watcher = new QFutureWatcher<std::pair<QString, QImage>>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation = gen] { onFetched(watcher, generation); });
  watcher->setFuture(QtConcurrent::run(&pool, runCover, disk, request, path));
}

void CoverLoader::onFetched(QFutureWatcher<std::pair<QString, QImage>>* watcher, int generation) {
  const auto [path, image] = watcher->result();
  watcher->deleteLater();
  inFlightPaths.remove(path);
  --inFlightCount;
  if (generation != gen) return;  // its bytes are on disk for the next request
  if (image.isNull()) {
    // Without this every repaint (every hover) would ask the core again.
    missing.insert(path);
    return;
  }
  deliver(path, image);
}

void CoverLoader::deliver(const QString& path, const QImage& img) {
  if (img.isNull()) return;
  memory.insert(path, img, img.sizeInBytes());
  // A tile repainted before the flush asks again; its cover is in the batch already.
  if (batchPaths.contains(path)) return;
  batchPaths.insert(path);
  batch.append({path, img});
  if (!flushScheduled) {
    flushScheduled = true;
    QTimer::singleShot(kBatchMs, this, &CoverLoader::flush);
  }
}

void CoverLoader::flush() {
  flushScheduled = false;
  if (batch.isEmpty()) return;
  batchPaths.clear();
  model.applyCovers(std::exchange(batch, {}));
}
