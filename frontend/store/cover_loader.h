// The covers of the model's rows, resolved outside the model: the model only asks (coverNeeded),
// and this part answers from its memory cache of decoded images, else from a fetch on a pool of
// its own, which reads the disk cache and else asks the core (both caches keyed by the path and
// the cover's identity, so a cover replaced in the library is fetched anew); no paint waits on a
// disk or a decode. At most six fetches run at once. A request beyond that waits in a short queue
// of the tiles painted last, and the next one starts as soon as a fetch ends: a screen fills in
// one round rather than one more at each paint. The tiles of the latest paint go first, in the
// order it painted them; older ones go after them, or fall off the end. Every cover found joins
// a batch that reaches the model 120 ms after the batch's first cover, never from inside the
// model's data request. A navigation starts a new generation: the queue is emptied, fetches
// started before it are not delivered (their bytes stay on disk), and a book found without a
// cover is asked for again only after it.
#pragma once

#include <memory>
#include <utility>

#include <QFutureWatcher>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include "app_settings.h"
#include "book_model.h"
#include "byte_budget_cache.h"
#include "cover_disk_cache.h"

class CoverLoader : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMaxFetches = 6;
  static constexpr int kMaxWaiting = 64;  // a large screen of tiles, and then some
  static constexpr int kWidth = 187;
  static constexpr int kHeight = 240;
  static constexpr int kBatchMs = 120;
  static constexpr qint64 kMemoryBytes = 268435456;
  static constexpr qint64 kDiskBytes = 268435456;

  // Answers the model's requests; the library is the one settings names at each fetch.
  CoverLoader(BookModel& model, const AppSettings& settings, QObject* parent = nullptr);
  ~CoverLoader() override;

  // A navigation: what is fetched from now on belongs to the new listing.
  void newGeneration();

  // Test seams.
  int inFlight() const { return int(inFlightKeys.size()); }
  int waitingCount() const { return int(waiting.size()); }
  qint64 memoryBytes() const { return memory.bytes(); }
  int memoryCount() const { return int(memory.size()); }
  bool inMemory(const QString& path, const QString& identity = {}) const { return memory.contains({path, identity}); }
  void setMemoryBudget(qint64 bytes) { memory.setBudget(bytes); }
  bool batchPending() const { return !batch.isEmpty(); }

 private slots:
  void onCoverNeeded(const QString& path, const QString& identity);
  void flushCovers();

 private:
  // The memory cache, else a fetch; false when six fetches run.
  bool request(const CoverKey& key);
  void wait(const CoverKey& key);
  void startWaiting();
  void fetchCover(const CoverKey& key);
  void onCoverFetched(QFutureWatcher<std::pair<CoverKey, QImage>>* watcher, int generation);
  void onCoverBatch(const CoverKey& key, const QImage& img);

  BookModel& model;
  const AppSettings& settings;
  QSet<CoverKey> inFlightKeys;
  // Decoded covers, least recently delivered first out, within a hard budget.
  ByteBudgetCache<CoverKey, QImage> memory{kMemoryBytes, NewestEntry::MayBeEvicted};
  std::shared_ptr<CoverDiskCache> disk;  // shared with the running fetches
  int gen = 0;
  QList<std::pair<QString, QImage>> batch;  // by path, as the model takes them; a flush is due while it has any
  QSet<CoverKey> batchKeys;
  QSet<CoverKey> missing;  // fetched and found without a cover, in this generation
  // Requests that found six fetches running, each with the paint that asked last (the paints
  // are told apart by the event loop's turns).
  struct Waiting {
    CoverKey key;
    int paint = 0;
  };
  QList<Waiting> waiting;
  int paint = 0;
  bool paintEnding = false;
  QThreadPool pool;       // covers never hold the global pool's threads from a load
};
