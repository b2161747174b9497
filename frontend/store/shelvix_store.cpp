// The store's construction, its navigation, and what it makes of the loads' results.
#include "shelvix_store.h"

#include <QElapsedTimer>

#include "password_vault.h"
#include "shelvix_version.h"

namespace {

const QString kDetailTimedOut = QStringLiteral("Book detail timed out — try again");
const QString kLibraryTimedOut =
    QStringLiteral("Could not reach the Calibre library (load timed out - the library may be unreachable).");

}  // namespace

ShelvixStore::ShelvixStore(QObject* parent)
    : QObject(parent),
      errorLog_(dataFolderPath(), kErrorLogCapBytes),
      settingsWriter_(errorLog_),
      covers_(model_, settings_),
      kobo_(settings_, errorLog_) {
  qRegisterMetaType<DetailItem>("DetailItem");
  qRegisterMetaType<KoboReply>("KoboReply");
  qRegisterMetaType<ShelvixStore::Mode>("ShelvixStore::Mode");
  qRegisterMetaType<ShelvixStore::Sort>("ShelvixStore::Sort");

  // The secret store is asked here, once, before anything can save settings: a save made
  // inside the keyring's first wait could otherwise store a second key.
  preparePasswordKeys();
  LoadedSettings loaded = readSettings();
  settings_ = std::move(loaded.settings);
  setAsideAtStart_ = std::move(loaded.setAside);
  logStartupLine(errorLog_, QStringLiteral(SHELVIX_APP_VERSION), settings_);
  if (setAsideAtStart_) errorLog_.append(QStringLiteral("startup"), setAsideLine(*setAsideAtStart_));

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
  // A fresh request waits for a listing load: a book's details never take it away.
  const bool listing = std::holds_alternative<Listing>(target);
  const bool fresh = listing && freshPending_;
  const bool diag = settings_.DiagLogging;
  if (!loads_.start({target, settings_.buildLibraryRequest(fresh, diag), fresh, diag})) return false;
  if (listing) navigationPending_ = freshPending_ = false;
  emit loadingChanged(true);
  return true;
}

void ShelvixStore::onLoaded(const LoadResult& result) {
  const bool detail = loadKindOf(result.target) == LoadKind::Detail;
  if (detail) emit loadingChanged(false);
  const LoadRequest request = loads_.request();  // what applyLoad's receivers start replaces it
  QElapsedTimer apply;
  apply.start();
  applyLoad(result);
  const qint64 applyMs = apply.elapsed();
  if (settings_.DiagLogging) {
    const int rows = detail ? (result.error.isEmpty() ? 1 : 0) : model_.rowCount();
    const QString line = diagnosticLine(request, result, applyMs, loads_.elapsedMs(), rows);
    errorLog_.append(QStringLiteral("diag"), line);
  }
  if (!detail) emit loadingChanged(false);
  afterLoad(result.target);
}

void ShelvixStore::applyLoad(const LoadResult& r) {
  const LoadKind kind = loadKindOf(r.target);
  if (!r.error.isEmpty()) {
    const QString word = loadKindText(kind);
    traceLoad(QStringLiteral("applyLoad kind=%1 ERROR %2").arg(word, r.error.left(100)));
    errorLog_.append(QStringLiteral("library"),
                     QStringLiteral("kind=%1 gen=%2 ms=%3 :: ").arg(word).arg(r.gen).arg(loads_.elapsedMs()) + r.error);
    if (kind != LoadKind::Detail) listingFailed_ = true;
    emit dbError(r.error);
    return;
  }
  if (std::holds_alternative<std::monostate>(r.rows)) return;
  switch (kind) {
    case LoadKind::Detail:
      // Before the details, whose dialog runs from detailReady until it is closed.
      if (!r.note.isEmpty()) sayCounts(r.note);
      emit detailReady(std::get<DetailItem>(r.rows));
      return;
    case LoadKind::SearchSeries:
      searchSeriesCount_ = int(std::get<QList<GroupItem>>(r.rows).size());
      break;
    case LoadKind::Search:
      searchBookCount_ = int(std::get<QList<BookItem>>(r.rows).size());
      break;
    case LoadKind::Root:
    case LoadKind::Drill:
      break;
  }
  showRows(r.rows);
  // From here on the rows on screen are this listing's.
  shown_ = std::get<Listing>(r.target);
  listingFailed_ = false;
  sayCounts(r.note);
  if (searchActive()) emit searchDone(searchBookCount_, searchSeriesCount_);
}

void ShelvixStore::sayCounts(const QString& note) {
  emit countsChanged(note.isEmpty() ? countsText() : countsText() + QStringLiteral(" · ") + note);
}

void ShelvixStore::showRows(const LoadRows& rows) {
  if (const auto* books = std::get_if<QList<BookItem>>(&rows)) {
    model_.setBooks(*books);
  } else if (const auto* groups = std::get_if<QList<GroupItem>>(&rows)) {
    model_.setGroups(*groups);
  } else if (const auto* tags = std::get_if<QList<TagGroupItem>>(&rows)) {
    model_.setGroups(*tags);
  }
}

QString ShelvixStore::countsText() const {
  if (searchActive()) {
    return seriesResults() ? QStringLiteral("%1 series").arg(searchSeriesCount_)
                          : QStringLiteral("%1 results").arg(searchBookCount_);
  }
  if (shown_.drill()) return QStringLiteral("%1 books").arg(model_.rowCount());
  return QStringLiteral("%1 %2").arg(model_.rowCount()).arg(listedKind(shown_.mode));
}

void ShelvixStore::onLoadTimeout(const LoadTarget& target, int gen) {
  const LoadKind kind = loadKindOf(target);
  // Before loadingChanged: the windows choose the empty page's hint by it.
  if (kind != LoadKind::Detail) listingFailed_ = true;
  emit loadingChanged(false);
  if (kind == LoadKind::Detail) {
    emit statusChanged(kDetailTimedOut, false, false);
  } else {
    errorLog_.append(QStringLiteral("library"), QStringLiteral("kind=%1 gen=%2 ms=%3 fresh=%4 :: ")
                                                        .arg(loadKindText(kind))
                                                        .arg(gen)
                                                        .arg(loads_.elapsedMs())
                                                        .arg(loads_.request().fresh ? 1 : 0) +
                                                    kLibraryTimedOut);
    emit dbError(kLibraryTimedOut);
  }
  afterLoad(target);
}

// A navigation asked for while a load ran is not lost: once that load has ended (landed, failed
// or timed out), the latest one runs, unless it wants just what was loaded.
void ShelvixStore::afterLoad(const LoadTarget& ended) {
  if (!navigationPending_) return;
  const Listing* loaded = std::get_if<Listing>(&ended);
  if (freshPending_ || wanted_ != (loaded ? *loaded : shown_)) {
    startLoad(wanted_);
  } else {
    navigationPending_ = false;
  }
}

// ---- navigation ----

// The latest navigation: loaded at once when no load runs, else when the running one ends.
void ShelvixStore::navigate(Listing listing) {
  wanted_ = std::move(listing);
  covers_.newGeneration();
  if (!startLoad(wanted_)) navigationPending_ = true;
}

// A fresh request stands until a listing load carries it: a plain reload or a browse mode
// asked for after it reads the library afresh too.
void ShelvixStore::reload(bool fresh) {
  freshPending_ = freshPending_ || fresh;
  navigate({wanted_.mode, wanted_.sort, RootList{}});
}

void ShelvixStore::setMode(Mode m) { navigate({m, SortNatural, RootList{}}); }

void ShelvixStore::setSort(Sort s) {
  Listing listing = wanted_;
  listing.sort = s;
  navigate(std::move(listing));
}

void ShelvixStore::drillAuthor(qlonglong id, const QString&) {
  navigate({wanted_.mode, wanted_.sort, Drill{DrillKind::Author, id, {}}});
}

void ShelvixStore::drillSeries(qlonglong id, const QString&) {
  navigate({wanted_.mode, SortNatural, Drill{DrillKind::Series, id, {}}});
}

void ShelvixStore::drillTag(const QString& tag) { navigate({wanted_.mode, wanted_.sort, Drill{DrillKind::Tag, -1, tag}}); }

// Leaving a drill or a search starts nothing: the rows shown stay until the next load.
void ShelvixStore::exitDrill() {
  if (wanted_.drill()) wanted_.what = RootList{};
}

void ShelvixStore::exitSearch() {
  if (wanted_.search()) wanted_.what = RootList{};
}

void ShelvixStore::runSearch(const QJsonObject& params) { navigate({wanted_.mode, wanted_.sort, Search{params}}); }

bool ShelvixStore::requestDetail(qlonglong id) { return startLoad(DetailsOf{id}); }

bool ShelvixStore::isBookList() const {
  if (searchActive()) return !seriesResults();
  return shown_.drill() || shown_.mode == ModeBooks;
}

void ShelvixStore::setInitialView(Mode m, Sort s) {
  shown_.mode = wanted_.mode = m;
  shown_.sort = wanted_.sort = s;
}

void ShelvixStore::saveViewState(const QString& viewMode) {
  settings_.BrowseMode = int(wanted_.mode);
  settings_.SortOrder = int(wanted_.sort);
  settings_.ViewMode = viewMode;
  const auto view = SettingsKeys::of({SettingsKey::BrowseMode, SettingsKey::SortOrder, SettingsKey::ViewMode});
  settingsWriter_.saveQuietly(settings_, view);
}

void ShelvixStore::setSettings(const AppSettings& s) { settings_ = s; }

QString ShelvixStore::updateSettings(const AppSettings& edited, const SettingsKeys& changed) {
  AppSettings next = settings_;
  changed.copy(edited, next);
  const QString error = settingsWriter_.save(next, changed);
  if (error.isEmpty()) settings_ = std::move(next);
  return error;
}

void ShelvixStore::saveWindowGeometry(const QByteArray& geometry) {
  settings_.WindowGeometry = geometry;
  settingsWriter_.saveQuietly(settings_, SettingsKeys::of({SettingsKey::WindowGeometry}));
}

// ---- Kobo ----

void ShelvixStore::openOnKobo(qlonglong id, const QString& title, const QString& author) {
  kobo_.openOnKobo(id, title, author);
}

void ShelvixStore::syncOnKobo(qlonglong id, const QString& title) { kobo_.syncOnKobo(id, title); }

void ShelvixStore::answerHandoff(bool install) { kobo_.answerHandoff(install); }
