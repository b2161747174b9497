#include "cover_loader.h"

#include <QTimer>
#include <QtConcurrent>

#include "library_bridge.h"

namespace {

// The disk cache, else the core; on a worker, so that no paint waits on a disk.
std::pair<CoverKey, QImage> runCover(std::shared_ptr<CoverDiskCache> disk, const QString& request, const CoverKey& key) {
  QImage image;
  QByteArray bytes;
  if (disk->get(key, bytes)) {
    if (image.loadFromData(bytes)) return {key, image};
    disk->drop(key);  // cut short, or not ours: asked for again
  }
  bytes = coreCover(request, key.path, key.identity, CoverLoader::kWidth, CoverLoader::kHeight);
  // Kept only once it decodes: bytes that show as no cover would be read again at every request.
  if (!bytes.isEmpty() && image.loadFromData(bytes)) disk->put(key, bytes);
  return {key, image};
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
  waiting.clear();
}

void CoverLoader::onCoverNeeded(const QString& path, const QString& identity) {
  const CoverKey key{path, identity};
  if (path.isEmpty() || inFlightKeys.contains(key) || missing.contains(key)) return;
  if (!request(key)) wait(key);
}

bool CoverLoader::request(const CoverKey& key) {
  if (const QImage* hit = memory.find(key)) {
    const QImage image = *hit;  // a copy: the entry is replaced on its way back in
    onCoverBatch(key, image);
    return true;
  }
  if (inFlightKeys.size() >= kMaxFetches) return false;
  fetchCover(key);
  return true;
}

void CoverLoader::wait(const CoverKey& key) {
  // One paint asks for its tiles in one turn of the event loop; the next turn is another paint.
  if (!paintEnding) {
    paintEnding = true;
    QTimer::singleShot(0, this, [this] {
      paintEnding = false;
      ++paint;
    });
  }
  waiting.removeIf([&](const Waiting& w) { return w.key == key; });
  if (waiting.size() == kMaxWaiting) waiting.removeFirst();
  waiting.append({key, paint});
}

// The first waiting tile of the latest paint, as long as one is still wanted.
void CoverLoader::startWaiting() {
  while (!waiting.isEmpty() && inFlightKeys.size() < kMaxFetches) {
    qsizetype first = waiting.size() - 1;
    while (first > 0 && waiting.at(first - 1).paint == waiting.last().paint) --first;
    const CoverKey key = waiting.takeAt(first).key;
    if (!inFlightKeys.contains(key) && !missing.contains(key) && !batchKeys.contains(key)) request(key);
  }
}

void CoverLoader::fetchCover(const CoverKey& key) {
  inFlightKeys.insert(key);
  const QString request = settings.buildLibraryRequest(false, false);
  auto* watcher = new QFutureWatcher<std::pair<CoverKey, QImage>>(this);
  connect(watcher, &QFutureWatcherBase::finished, this,
          [this, watcher, generation = gen] { onCoverFetched(watcher, generation); });
  watcher->setFuture(QtConcurrent::run(&pool, runCover, disk, request, key));
}

void CoverLoader::onCoverFetched(QFutureWatcher<std::pair<CoverKey, QImage>>* watcher, int generation) {
  const auto [key, image] = watcher->result();
  watcher->deleteLater();
  inFlightKeys.remove(key);
  if (generation == gen) {
    if (image.isNull()) {
      // Without this every repaint (every hover) would ask the core again.
      missing.insert(key);
    } else {
      onCoverBatch(key, image);
    }
  }  // else its bytes are on disk for the next request
  startWaiting();
}

void CoverLoader::onCoverBatch(const CoverKey& key, const QImage& img) {
  if (img.isNull()) return;
  waiting.removeIf([&](const Waiting& w) { return w.key == key; });
  memory.insert(key, img, img.sizeInBytes());
  // A tile repainted before the flush asks again; its cover is in the batch already.
  if (batchKeys.contains(key)) return;
  batchKeys.insert(key);
  if (batch.isEmpty()) QTimer::singleShot(kBatchMs, this, &CoverLoader::flushCovers);
  batch.append({key.path, img});
}

void CoverLoader::flushCovers() {
  batchKeys.clear();
  model.applyCovers(std::exchange(batch, {}));
}
