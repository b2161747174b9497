// The store's construction, its navigation, and what it makes of the loads' results.
#include "shelvix_store.h"

#include <QElapsedTimer>

#include "password_vault.h"

namespace {

const QString kDetailTimedOut = QStringLiteral("Book detail timed out — try again");
const QString kLibraryTimedOut =
    QStringLiteral("Could not reach the Calibre library (load timed out - the library may be unreachable).");

// The group lists that BookModel::setGroups takes, from authors or series.
void setGroupRows(BookModel& model, const QList<GroupItem>& groups) {
  QStringList names, labels, paths;
  QList<qint64> ids;
  for (const GroupItem& g : groups) {
    names << g.name;
    labels << g.countLabel;
    ids << g.id;
    paths << g.firstBookPath;
  }
  model.setGroups(names, labels, ids, paths, false);
}

void setTagRows(BookModel& model, const QList<TagGroupItem>& tags) {
  QStringList names, labels;
  QList<qint64> ids;
  for (const TagGroupItem& t : tags) {
    names << t.name;
    labels << t.countLabel;
    ids << t.id;
  }
  model.setGroups(names, labels, ids, QStringList(names.size(), QString()), true);
}

QString rootCountsText(Browse::Mode mode, int rows) {
  switch (mode) {
    case Browse::ModeBooks:
      return QStringLiteral("%1 books").arg(rows);
    case Browse::ModeAuthor:
      return QStringLiteral("%1 authors").arg(rows);
    case Browse::ModeSeries:
      return QStringLiteral("%1 series").arg(rows);
    case Browse::ModeTags:
      return QStringLiteral("%1 tags").arg(rows);
  }
  return {};
}

}  // namespace

ShelvixStore::ShelvixStore(QObject* parent)
    : QObject(parent),
      errorLog_(dataFolderPath(), kErrorLogCapBytes),
      covers_(model_, settings_),
      kobo_(settings_, errorLog_) {
  qRegisterMetaType<DetailItem>("DetailItem");
  qRegisterMetaType<ShelvixStore::Mode>("ShelvixStore::Mode");
  qRegisterMetaType<ShelvixStore::Sort>("ShelvixStore::Sort");

  // The secret store is asked here, once, before anything can save settings: a save made
  // inside the keyring's first wait could otherwise store a second key.
  preparePasswordKeys();
  settings_ = loadSettings();
  logStartupLine(errorLog_, QString::fromLatin1(kAppVersion), settings_);

  connect(&loads_, &LibraryLoads::landed, this, &ShelvixStore::onLoaded);
  connect(&loads_, &LibraryLoads::timedOut, this, &ShelvixStore::onLoadTimeout);
  connect(&kobo_, &KoboActions::status, this, [this](const QString& text, bool ok) { emit statusChanged(text, true, ok); });
  connect(&kobo_, &KoboActions::koboOutcome, this, &ShelvixStore::koboOutcome);
  connect(&kobo_, &KoboActions::koboOutcomeFor, this, &ShelvixStore::koboOutcomeFor);
  connect(&kobo_, &KoboActions::koboProgress, this, &ShelvixStore::koboProgress);
  connect(&kobo_, &KoboActions::handoffOffer, this, &ShelvixStore::handoffOffer);
}

ShelvixStore::~ShelvixStore() = default;

// ---- loads ----

bool ShelvixStore::startLoad(const LoadTarget& target) {
  if (loads_.isLoading()) return false;
  LoadRequest request{target, settings_.buildLibraryRequest(freshPending_, settings_.DiagLogging), freshPending_,
                      settings_.DiagLogging};
  freshPending_ = false;
  loads_.start(request);
  emit loadingChanged(true);
  return true;
}

void ShelvixStore::onLoaded(const LoadResult& result) {
  const bool detail = result.kind == LoadKind::Detail;
  if (detail) emit loadingChanged(false);
  QElapsedTimer apply;
  apply.start();
  applyLoad(result);
  const qint64 applyMs = apply.elapsed();
  if (settings_.DiagLogging) {
    const int rows = detail ? (result.error.isEmpty() ? 1 : 0) : model_.rowCount();
    errorLog_.append(QStringLiteral("diag"), diagnosticLine(result, applyMs, loads_.elapsedMs(), rows));
  }
  if (!detail) emit loadingChanged(false);
  runQueuedFreshReload();
}

void ShelvixStore::applyLoad(const LoadResult& r) {
  const QString kind = loadKindText(r.kind);
  if (!r.error.isEmpty()) {
    traceLoad(QStringLiteral("applyLoad kind=%1 ERROR %2").arg(kind, r.error.left(100)));
    errorLog_.append(QStringLiteral("library"),
                     QStringLiteral("kind=%1 gen=%2 ms=%3 :: ").arg(kind).arg(r.gen).arg(loads_.elapsedMs()) + r.error);
    emit dbError(r.error);
    return;
  }
  if (std::holds_alternative<std::monostate>(r.rows)) return;
  switch (r.kind) {
    case LoadKind::Detail:
      emit detailReady(std::get<DetailItem>(r.rows));
      return;
    case LoadKind::SearchSeries:
      searchSeriesCount_ = int(std::get<QList<GroupItem>>(r.rows).size());
      seriesResults_ = true;
      break;
    case LoadKind::Search:
      searchBookCount_ = int(std::get<QList<BookItem>>(r.rows).size());
      seriesResults_ = false;
      break;
    case LoadKind::Root:
    case LoadKind::Drill:
      break;
  }
  showRows(r.rows);
  emit countsChanged(countsTextFor(r));
  if (r.kind == LoadKind::Search || r.kind == LoadKind::SearchSeries) emit searchDone(searchBookCount_, searchSeriesCount_);
}

void ShelvixStore::showRows(const LoadRows& rows) {
  if (const auto* books = std::get_if<QList<BookItem>>(&rows)) {
    model_.setBooks(*books);
  } else if (const auto* groups = std::get_if<QList<GroupItem>>(&rows)) {
    setGroupRows(model_, *groups);
  } else if (const auto* tags = std::get_if<QList<TagGroupItem>>(&rows)) {
    setTagRows(model_, *tags);
  }
}

QString ShelvixStore::countsText() const {
  if (searchActive()) {
    return seriesResults_ ? QStringLiteral("%1 series").arg(searchSeriesCount_)
                          : QStringLiteral("%1 results").arg(searchBookCount_);
  }
  if (listing_.drill()) return QStringLiteral("%1 books").arg(model_.rowCount());
  return rootCountsText(listing_.mode, model_.rowCount());
}

// The counts of the rows just applied, by what the load asked for rather than by a state that
// may have moved on while it ran.
QString ShelvixStore::countsTextFor(const LoadResult& r) const {
  const int rows = model_.rowCount();
  switch (r.kind) {
    case LoadKind::SearchSeries:
      return QStringLiteral("%1 series").arg(searchSeriesCount_);
    case LoadKind::Search:
      return QStringLiteral("%1 results").arg(searchBookCount_);
    case LoadKind::Drill:
      return QStringLiteral("%1 books").arg(rows);
    case LoadKind::Root:
    case LoadKind::Detail:
      break;
  }
  return rootCountsText(std::get<Listing>(r.target).mode, rows);
}

void ShelvixStore::onLoadTimeout(LoadKind kind, int gen) {
  emit loadingChanged(false);
  if (kind == LoadKind::Detail) {
    emit statusChanged(kDetailTimedOut, false, false);
  } else {
    errorLog_.append(QStringLiteral("library"), QStringLiteral("kind=%1 gen=%2 ms=%3 fresh=%4 :: ")
                                                        .arg(loadKindText(kind))
                                                        .arg(gen)
                                                        .arg(loads_.elapsedMs())
                                                        .arg(loads_.lastLoadFresh() ? 1 : 0) +
                                                    kLibraryTimedOut);
    emit dbError(kLibraryTimedOut);
  }
  runQueuedFreshReload();
}

// A fresh reload (new settings accepted) that arrived while a load ran is not lost: it runs
// as soon as that load has ended.
void ShelvixStore::runQueuedFreshReload() {
  if (!freshReloadQueued_ || loads_.isLoading()) return;
  freshReloadQueued_ = false;
  reload(true);
}

// ---- navigation ----

void ShelvixStore::navigate(Listing listing) {
  listing_ = std::move(listing);
  seriesResults_ = false;
  covers_.newGeneration();
}

void ShelvixStore::reload(bool fresh) {
  navigate({listing_.mode, listing_.sort, RootList{}});
  freshPending_ = fresh;
  if (!startLoad(listing_) && fresh) freshReloadQueued_ = true;
}

void ShelvixStore::setMode(Mode m) {
  navigate({m, SortNatural, RootList{}});
  freshPending_ = false;
  startLoad(listing_);
}

void ShelvixStore::setSort(Sort s) {
  listing_.sort = s;
  covers_.newGeneration();
  startLoad(listing_);
}

void ShelvixStore::drillAuthor(qlonglong id, const QString& title) {
  navigate({listing_.mode, listing_.sort, Drill{DrillKind::Author, id, title, {}}});
  startLoad(listing_);
}

void ShelvixStore::drillSeries(qlonglong id, const QString& title) {
  navigate({listing_.mode, SortNatural, Drill{DrillKind::Series, id, title, {}}});
  startLoad(listing_);
}

void ShelvixStore::drillTag(const QString& tag) {
  navigate({listing_.mode, listing_.sort, Drill{DrillKind::Tag, -1, {}, tag}});
  startLoad(listing_);
}

void ShelvixStore::exitDrill() {
  if (listing_.drill()) listing_.what = RootList{};
}

void ShelvixStore::exitSearch() {
  if (listing_.search()) listing_.what = RootList{};
  seriesResults_ = false;
}

void ShelvixStore::runSearch(const QJsonObject& params) {
  navigate({listing_.mode, listing_.sort, Search{params}});
  startLoad(listing_);
}

bool ShelvixStore::requestDetail(qlonglong id) { return startLoad(DetailsOf{id}); }

QString ShelvixStore::drillKind() const {
  const Drill* drill = listing_.drill();
  return drill ? drillKindText(drill->kind) : QString();
}

bool ShelvixStore::isBookList() const {
  if (searchActive()) return !seriesResults_;
  return listing_.drill() || listing_.mode == ModeBooks;
}

void ShelvixStore::setInitialView(Mode m, Sort s) {
  listing_.mode = m;
  listing_.sort = s;
}

void ShelvixStore::saveViewState(const QString& viewMode) {
  settings_.BrowseMode = int(listing_.mode);
  settings_.SortOrder = int(listing_.sort);
  settings_.ViewMode = viewMode;
  saveSettings(settings_);
}

void ShelvixStore::setSettings(const AppSettings& s) { settings_ = s; }

// ---- Kobo ----

void ShelvixStore::openOnKobo(qlonglong id, const QString& title, const QString& author) {
  kobo_.openOnKobo(id, title, author);
}

void ShelvixStore::syncOnKobo(qlonglong id, const QString& title) { kobo_.syncOnKobo(id, title); }

void ShelvixStore::answerHandoff(bool install) { kobo_.answerHandoff(install); }
