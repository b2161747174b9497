#include "reply_rows.h"

#include <QJsonArray>
#include <QStringList>

#include "json_number.h"

namespace {

// Ids and counts: an integer exactly as sent (ids above 2^53 do not survive a double), any
// other number truncated toward zero.
qint64 readWhole(const QJsonObject& o, const char* key, qint64 fallback) {
  return wholeNumber<qint64>(o, key, Fraction::Truncated).value_or(fallback);
}

QString readText(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toString(); }

QString bookCountLabel(const QJsonObject& o) {
  return QString::number(readWhole(o, "book_count", 0)) + QStringLiteral(" books");
}

QString readTags(const QJsonObject& o) {
  const QJsonValue v = o.value(QLatin1String("tags"));
  if (!v.isArray()) return v.toString();
  QStringList tags;
  for (const QJsonValue& tag : v.toArray()) {
    if (const QString t = tag.toString(); !t.isEmpty()) tags.append(t);
  }
  return tags.join(QStringLiteral(", "));
}

template <class Row>
QList<Row> parseRows(const QJsonValue& payload) {
  QList<Row> rows;
  const QJsonArray array = payload.toArray();
  rows.reserve(array.size());
  for (const QJsonValue& element : array) rows.append(Row::fromJson(element.toObject()));
  return rows;
}

}  // namespace

BookItem BookItem::fromJson(const QJsonObject& o) {
  BookItem b;
  b.id = readWhole(o, "id", -1);
  b.title = readText(o, "title");
  b.author = readText(o, "author");
  b.path = readText(o, "path");
  b.coverHash = readText(o, "cover_hash");
  b.hasCover = o.value(QLatin1String("has_cover")).toBool(!b.coverHash.isEmpty());
  b.authorSort = readText(o, "author_sort");
  b.timestamp = readText(o, "timestamp");
  b.series = readText(o, "series");
  b.seriesIndex = o.value(QLatin1String("series_index")).toDouble(0);
  b.tags = readTags(o);
  return b;
}

GroupItem GroupItem::fromJson(const QJsonObject& o) {
  return {readWhole(o, "id", -1), readText(o, "name"), bookCountLabel(o), readText(o, "first_book_path"),
          readText(o, "first_book_cover_hash")};
}

TagGroupItem TagGroupItem::fromJson(const QJsonObject& o) {
  return {readWhole(o, "id", -1), readText(o, "name"), bookCountLabel(o)};
}

DetailItem DetailItem::fromJson(const QJsonObject& o) {
  DetailItem d;
  d.id = readWhole(o, "id", -1);
  d.title = readText(o, "title");
  d.author = readText(o, "author");
  d.series = readText(o, "series");
  d.seriesIndex = o.value(QLatin1String("series_index")).toDouble(0);
  d.comments = readText(o, "comments");
  d.tags = readText(o, "tags");
  d.publisher = readText(o, "publisher");
  d.isbn = readText(o, "isbn");
  return d;
}

QList<BookItem> parseBooks(const QJsonValue& payload) { return parseRows<BookItem>(payload); }
QList<GroupItem> parseGroups(const QJsonValue& payload) { return parseRows<GroupItem>(payload); }
QList<TagGroupItem> parseTagGroups(const QJsonValue& payload) { return parseRows<TagGroupItem>(payload); }

QString displayTitle(const QString& title, const QString& series, double seriesIndex) {
  if (series.trimmed().isEmpty() || !(seriesIndex > 0)) return title;
  double whole = 0;
  // A whole number past 64 bits has no integer form: it is written like a fraction.
  const bool integral = std::modf(seriesIndex, &whole) == 0 && whole < 9223372036854775808.0;
  const QString index = integral ? QString::number(static_cast<qint64>(whole)) : QString::number(seriesIndex, 'g', 6);
  return QStringLiteral("%1 #%2").arg(title, index);
}
