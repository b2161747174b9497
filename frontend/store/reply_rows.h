// The rows the front end reads from the core's library replies. The readers never fail: a key
// that is missing, null or of another JSON type leaves its field at the default.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMetaType>
#include <QString>

struct BookItem {
  qint64 id = -1;
  QString title;
  QString author;
  QString path;  // the book's folder path: the key of its cover everywhere in the front end
  QString coverHash;
  bool hasCover = false;
  QString authorSort;
  QString timestamp;
  QString series;
  double seriesIndex = 0;
  QString tags;  // joined with ", "

  static BookItem fromJson(const QJsonObject& o);
};

// An author or a series.
struct GroupItem {
  qint64 id = -1;
  QString name;
  QString countLabel;  // "12 books"
  QString firstBookPath;
  QString firstBookCoverHash;  // that book's cover identity, as BookItem::coverHash

  static GroupItem fromJson(const QJsonObject& o);
};

// A tag: no cover.
struct TagGroupItem {
  qint64 id = -1;
  QString name;
  QString countLabel;

  static TagGroupItem fromJson(const QJsonObject& o);
};

struct DetailItem {
  qint64 id = -1;
  QString title;
  QString author;
  QString series;
  double seriesIndex = 0;
  QString comments;
  QString tags;
  QString publisher;
  QString isbn;

  static DetailItem fromJson(const QJsonObject& o);
};
Q_DECLARE_METATYPE(DetailItem)

QList<BookItem> parseBooks(const QJsonValue& payload);
QList<GroupItem> parseGroups(const QJsonValue& payload);
QList<TagGroupItem> parseTagGroups(const QJsonValue& payload);

// "Title #3" for a book in a series; the title alone otherwise.
QString displayTitle(const QString& title, const QString& series, double seriesIndex);
