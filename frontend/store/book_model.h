// The one item model behind the cover grid and the list: the rows of the listing shown, and
// the covers that arrived for it as pixmaps in a cache bounded by bytes (least recently
// used first out; the newest entry stays even when it alone is larger), keyed by the cover
// path: the cache is emptied with every new listing, in which a path names one cover. It never
// fetches a cover itself: a miss emits coverNeeded, and the store answers later through
// applyCovers.
#pragma once

#include <utility>

#include <QAbstractListModel>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPixmap>

#include "byte_budget_cache.h"
#include "reply_rows.h"

struct BookRow {
  qint64 id = -1;
  QString title;   // a group's name
  QString author;  // a group's count label
  QString path;    // cover path: a group's first book folder, empty for tags
  QString series;
  double seriesIndex = 0;
  QString tags;
  QString timestamp;
  bool isGroup = false;  // a tag row: drawn with the tag icon, no cover
  QString coverHash;     // the cover's identity in the reply; empty when it gives none
};

// A cover as delivered, and scaled for the list once the list shows it (a grid never does).
struct CoverPixmaps {
  QPixmap cover;
  QPixmap decoration;
};

class BookModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Roles {
    TitleRole = Qt::UserRole + 1,
    AuthorRole,
    PathRole,
    CoverRole,
    IdRole,
    SeriesRole,
    SeriesIndexRole,
    TagsRole,
    IsGroupRole,
    TimestampRole,
  };

  // The store's memory budget: about 1,500 tiles with their list thumbnails.
  static constexpr qint64 kCoverBudgetBytes = 268435456;
  static constexpr int kDecorationHeight = 180;

  explicit BookModel(QObject* parent = nullptr, qint64 coverBudgetBytes = kCoverBudgetBytes);
  ~BookModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  void setBooks(const QList<BookItem>& books);
  // Authors or series, each with its first book's cover; tags, with none.
  void setGroups(const QList<GroupItem>& groups);
  void setGroups(const QList<TagGroupItem>& tags);
  void applyCovers(const QList<std::pair<QString, QImage>>& covers);

  BookItem bookAt(int row) const;
  qint64 idAt(int row) const;
  qint64 coverCacheBytes() const { return covers.bytes(); }

 signals:
  // identity: the cover's in the reply (BookItem::coverHash, GroupItem::firstBookCoverHash);
  // empty when the reply gives none.
  void coverNeeded(const QString& path, const QString& identity);

 private:
  void resetRows(QList<BookRow> newRows);
  QVariant cover(int row, int role) const;

  QList<BookRow> rows;
  mutable ByteBudgetCache<QString, CoverPixmaps> covers;  // a hit while painting renews the entry
  // The first and the last row that asked for each cover not delivered yet. A delivery changes
  // those rows only (at 100,000 rows a change of all of them costs a grid view a pass over every
  // row); one that no row asked for changes all rows.
  mutable QHash<QString, std::pair<int, int>> askedRows;
};
