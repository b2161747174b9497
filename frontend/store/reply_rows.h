// The rows the front end reads from the core's library replies. The readers never fail: a key
// that is missing, null or of another JSON type leaves its field at the default.
#pragma once

#include <optional>
#include <variant>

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
// Moved as bytes when a list of 100,000 grows.
Q_DECLARE_TYPEINFO(BookItem, Q_RELOCATABLE_TYPE);

// An author or a series.
struct GroupItem {
  qint64 id = -1;
  QString name;
  QString countLabel;  // "12 books"
  QString firstBookPath;
  QString firstBookCoverHash;  // that book's cover identity, as BookItem::coverHash

  static GroupItem fromJson(const QJsonObject& o);
};
Q_DECLARE_TYPEINFO(GroupItem, Q_RELOCATABLE_TYPE);

// A tag: no cover.
struct TagGroupItem {
  qint64 id = -1;
  QString name;
  QString countLabel;

  static TagGroupItem fromJson(const QJsonObject& o);
};
Q_DECLARE_TYPEINFO(TagGroupItem, Q_RELOCATABLE_TYPE);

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

// What a reply is read into: a list of books, authors or series, or tags, or one book's details.
enum class RowKind { Books, Groups, TagGroups, Details };
// The rows of one reply; nothing when its "ok" value is neither an array nor an object.
using ReplyRows = std::variant<std::monostate, QList<BookItem>, QList<GroupItem>, QList<TagGroupItem>, DetailItem>;

// The rows of a reply's "ok" value, by the readers above.
ReplyRows replyRows(const QJsonValue& payload, RowKind kind);
// The same rows read straight from the reply's NUL-terminated text, in one pass, with no
// document in between, and the envelope's "warning" into `warning` when asked for. Nothing when
// the text is not an "ok" envelope this reader takes (an error, text that is not JSON, or text
// whose reading could differ from the document reader's: a surrogate escaped alone, a number
// that reader refuses, deep nesting, a repeated "ok" or "warning", a warning that is no text);
// the caller then reads it as a document, and the rows and the warning are the same either way.
std::optional<ReplyRows> streamReplyRows(const char* text, RowKind kind, QString* warning = nullptr);

// "Title #3" for a book in a series; the title alone otherwise.
QString displayTitle(const QString& title, const QString& series, double seriesIndex);
