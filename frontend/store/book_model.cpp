/*
 * Turns listings of books, authors, series or tags into one row type and serves them to the views,
 * covers included. Each setter goes through resetRows, which swaps the rows and drops the cached
 * covers and the pending requests together, so row numbers in askedRows always belong to the
 * current rows. A paint that misses the cache notes its row and emits coverNeeded; applyCovers
 * later fills the cache and announces the noted rows as changed, which makes the views ask again
 * and hit.
 */
#include "book_model.h"

#include "release_elsewhere.h"

namespace {

constexpr qsizetype kReleaseElsewhereRows = 2000;

// The first factor is widened to 64 bits so that the whole product is computed there; 400 x 600 at
// depth 32 gives 960,000 bytes.
qint64 pixmapBytes(const QPixmap& p) { return qint64(p.width()) * p.height() * p.depth() / 8; }

// The list's thumbnail of a cover: scaled to its height, the width in proportion.
QPixmap decorationOf(const QPixmap& cover) {
  return QPixmap::fromImage(cover.toImage().scaledToHeight(BookModel::kDecorationHeight, Qt::SmoothTransformation));
}

// What an entry may hold: the cover, and its list thumbnail once made (counted from the start,
// so that the list's paint never takes the cache over its budget).
qint64 entryBytes(const QPixmap& cover) {
  // A 400 x 600 cover gets a thumbnail 120 wide, adding 120 * 180 * 4 = 86,400 bytes at depth 32.
  // A cover without height counts as width 0, which avoids the division by zero.
  const qint64 width = cover.height() > 0 ? qRound(cover.width() * double(BookModel::kDecorationHeight) / cover.height()) : 0;
  return pixmapBytes(cover) + width * BookModel::kDecorationHeight * cover.depth() / 8;
}

// An author's or a series' row (with its first book's cover), or a tag's (isTag: no cover).
BookRow groupRow(qint64 id, const QString& name, const QString& countLabel, const QString& coverPath,
                 const QString& coverHash, bool isTag) {
  BookRow row;
  row.id = id;
  row.title = name;
  row.author = countLabel;
  row.path = coverPath;
  row.coverHash = coverHash;
  row.isGroup = isTag;
  return row;
}

template <class Item, class ToRow>
QList<BookRow> rowsOf(const QList<Item>& items, ToRow toRow) {
  QList<BookRow> rows;
  rows.reserve(items.size());
  for (const Item& item : items) rows.append(toRow(item));
  return rows;
}

}  // namespace

BookModel::BookModel(QObject* parent, qint64 coverBudgetBytes)
    : QAbstractListModel(parent), covers(coverBudgetBytes, NewestEntry::Stays) {}

BookModel::~BookModel() = default;

int BookModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows.size()); }

QVariant BookModel::data(const QModelIndex& index, int role) const {
  if (index.row() < 0 || index.column() < 0 || !index.model() || index.row() >= rows.size()) return {};
  const BookRow& row = rows.at(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case TitleRole:
      return row.title;
    case Qt::DecorationRole:
    case CoverRole:
      return cover(index.row(), role);
    case AuthorRole:
      return row.author;
    case PathRole:
      return row.path;
    case IdRole:
      return qlonglong(row.id);
    case SeriesRole:
      return row.series;
    case SeriesIndexRole:
      return row.seriesIndex;
    case TagsRole:
      return row.tags;
    case IsGroupRole:
      return row.isGroup;
    case TimestampRole:
      return row.timestamp;
    default:
      return {};
  }
}

// Every miss asks again: the store drops requests it is already serving.
QVariant BookModel::cover(int rowIndex, int role) const {
  const BookRow& row = rows.at(rowIndex);
  if (auto* entry = covers.find(row.path)) {
    if (role == CoverRole) return entry->cover;
    // Scaled at the first list paint and kept in the entry; its bytes were already counted at
    // insertion.
    if (entry->decoration.isNull()) entry->decoration = decorationOf(entry->cover);
    return entry->decoration;
  }
  // Rows without a cover path, such as tags, never send a request.
  if (row.path.isEmpty()) return {};
  auto asked = askedRows.find(row.path);
  if (asked == askedRows.end()) {
    askedRows.insert(row.path, {rowIndex, rowIndex});
  } else {
    // Several rows can share a path: asked for by rows 7, 3 and 12, it is kept as the span 3 to
    // 12.
    asked->first = std::min(asked->first, rowIndex);
    asked->second = std::max(asked->second, rowIndex);
  }
  // data() is const while the signal is not, hence the cast.
  emit const_cast<BookModel*>(this)->coverNeeded(row.path, row.coverHash);
  return {};
}

void BookModel::resetRows(QList<BookRow> newRows) {
  beginResetModel();
  QList<BookRow> old = std::exchange(rows, std::move(newRows));
  covers.clear();
  askedRows.clear();
  endResetModel();
  // The old rows are let go only after endResetModel, when the views no longer refer to them; a
  // short list is simply freed here.
  if (old.size() > kReleaseElsewhereRows) releaseElsewhere(std::move(old));
}

void BookModel::setBooks(const QList<BookItem>& books) {
  resetRows(rowsOf(books, [](const BookItem& b) {
    return BookRow{b.id, b.title, b.author, b.path, b.series, b.seriesIndex, b.tags, b.timestamp, false, b.coverHash};
  }));
}

void BookModel::setGroups(const QList<GroupItem>& groups) {
  resetRows(rowsOf(groups, [](const GroupItem& g) {
    return groupRow(g.id, g.name, g.countLabel, g.firstBookPath, g.firstBookCoverHash, false);
  }));
}

void BookModel::setGroups(const QList<TagGroupItem>& tags) {
  resetRows(rowsOf(tags, [](const TagGroupItem& t) { return groupRow(t.id, t.name, t.countLabel, {}, {}, true); }));
}

void BookModel::applyCovers(const QList<std::pair<QString, QImage>>& batch) {
  if (batch.isEmpty() || rows.isEmpty()) return;
  int first = int(rows.size()), last = -1;
  for (const auto& [path, image] : batch) {
    // Done before the image is checked, so a null image also ends the wait for its path and its
    // rows are still announced.
    if (const auto asked = askedRows.constFind(path); asked != askedRows.constEnd()) {
      first = std::min(first, asked->first);
      last = std::max(last, asked->second);
      askedRows.erase(asked);
    }
    if (path.isEmpty() || image.isNull()) continue;
    QPixmap pixmap = QPixmap::fromImage(image);
    // Must be measured before the pixmap is moved into the entry.
    const qint64 bytes = entryBytes(pixmap);
    covers.insert(path, CoverPixmaps{std::move(pixmap), {}}, bytes);
  }
  // No path of the batch was asked for, so the whole listing is announced. Otherwise one span
  // covers all the asked rows: 3 to 5 and 40 become 3 to 40.
  if (last < 0) {
    first = 0;
    last = int(rows.size()) - 1;
  }
  emit dataChanged(index(first), index(last), {CoverRole, Qt::DecorationRole});
}

// A row out of range gives a default BookItem. For a group row, title and author carry the group's
// name and count label.
BookItem BookModel::bookAt(int row) const {
  BookItem b;
  if (row < 0 || row >= rows.size()) return b;
  const BookRow& r = rows.at(row);
  b.id = r.id;
  b.title = r.title;
  b.author = r.author;
  b.path = r.path;
  b.series = r.series;
  b.seriesIndex = r.seriesIndex;
  b.tags = r.tags;
  b.timestamp = r.timestamp;
  return b;
}

qint64 BookModel::idAt(int row) const { return row < 0 || row >= rows.size() ? -1 : rows.at(row).id; }
