// The rows of the replies, read two ways by one set of rules: from a JSON document (QJsonObject),
// and straight from the reply's text by a streaming reader (RapidJSON's, which hands over every
// value as it reads it, numbers as their text). Each key's value is turned into a Value, and a
// Record applies the row's rules to it; the last value of a repeated key is the one kept, as
// Qt's document reader keeps it.
#include "reply_rows.h"

#include <array>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#if defined(__SSE2__)
#define RAPIDJSON_SSE2  // copies plain runs of a string sixteen bytes at a time
#endif
#include <rapidjson/reader.h>

#include <QJsonArray>
#include <QStringList>
#include <QThread>
#include <QtConcurrent>

#include "json_number.h"

namespace {

enum class Field {
  None,
  Id,
  Title,
  Author,
  Path,
  CoverHash,
  HasCover,
  AuthorSort,
  Timestamp,
  Series,
  SeriesIndex,
  Tags,
  Name,
  BookCount,
  FirstBookPath,
  FirstBookCoverHash,
  Comments,
  Publisher,
  Isbn,
};

// The keys the rows read, as the core writes them (ASCII), by length first: the stream asks for
// every key of every record.
Field fieldOf(std::string_view key) {
  const auto is = [&](std::string_view name) { return key == name; };
  switch (key.size()) {
    case 2:
      return is("id") ? Field::Id : Field::None;
    case 4:
      return is("path") ? Field::Path : is("tags") ? Field::Tags : is("name") ? Field::Name : is("isbn") ? Field::Isbn
                                                                                                     : Field::None;
    case 5:
      return is("title") ? Field::Title : Field::None;
    case 6:
      return is("author") ? Field::Author : is("series") ? Field::Series : Field::None;
    case 8:
      return is("comments") ? Field::Comments : Field::None;
    case 9:
      return is("timestamp") ? Field::Timestamp : is("has_cover") ? Field::HasCover
                                                : is("publisher") ? Field::Publisher
                                                                  : Field::None;
    case 10:
      return is("cover_hash") ? Field::CoverHash : is("book_count") ? Field::BookCount : Field::None;
    case 11:
      return is("author_sort") ? Field::AuthorSort : Field::None;
    case 12:
      return is("series_index") ? Field::SeriesIndex : Field::None;
    case 15:
      return is("first_book_path") ? Field::FirstBookPath : Field::None;
    case 21:
      return is("first_book_cover_hash") ? Field::FirstBookCoverHash : Field::None;
    default:
      return Field::None;
  }
}

Field fieldOf(const QString& key) {
  // A key that is not ASCII is none of them.
  for (const QChar c : key)
    if (c.unicode() > 0x7F) return Field::None;
  const QByteArray latin = key.toLatin1();
  return fieldOf(std::string_view(latin.constData(), std::size_t(latin.size())));
}

// One key's value as the rows read it. Text comes as a QString (from a document) or as UTF-8
// (from the stream), turned into a QString only when a row takes it.
class Value {
 public:
  enum Type { Other, Text, TextList, Number, Boolean };

  static Value text(QString s, Type type = Text) {
    Value v(type);
    v.qtext = std::move(s);
    return v;
  }
  static Value utf8(QByteArrayView s, Type type = Text) {
    Value v(type);
    v.utf8text = s;
    return v;
  }
  static Value number(const JsonNumber& n) {
    Value v(Number);
    v.num = n;
    return v;
  }
  static Value boolean(bool b) {
    Value v(Boolean);
    v.flag = b;
    return v;
  }
  static Value other() { return Value(Other); }

  // A string; anything else gives the empty text.
  QString takeText() { return kind == Text ? take() : QString(); }
  // A string, or the strings of an array, empty ones left out, joined with ", ".
  QString takeTextOrList() { return kind == Text || kind == TextList ? take() : QString(); }
  // A number cut toward zero to a whole number within 64 bits; else the fallback.
  qint64 whole(qint64 fallback) const {
    return kind == Number ? wholeNumber<qint64>(num, Fraction::Truncated).value_or(fallback) : fallback;
  }
  double toDouble(double fallback) const { return kind == Number ? num.value : fallback; }
  std::optional<bool> toBool() const { return kind == Boolean ? std::optional(flag) : std::nullopt; }

 private:
  explicit Value(Type kind) : kind(kind) {}
  QString take() { return utf8text.data() ? QString::fromUtf8(utf8text) : std::move(qtext); }

  Type kind;
  QString qtext;
  QByteArrayView utf8text;
  JsonNumber num;
  bool flag = false;
};

QString countLabel(const Value& v) { return QString::number(v.whole(0)) + QStringLiteral(" books"); }

// A row being read.
template <class Row>
struct Record {
  Row row;
  std::optional<bool> hasCover;  // a book's "has_cover", when it is a boolean
};

// What a key's value makes of its field; none for a key the row does not read.
template <class Row>
using Setter = void (*)(Record<Row>&, Value&);
template <class Row>
using Setters = std::array<Setter<Row>, std::size_t(Field::Isbn) + 1>;

template <class Row>
Setters<Row> setters();

template <>
Setters<BookItem> setters() {
  Setters<BookItem> s{};
  s[size_t(Field::Id)] = [](Record<BookItem>& r, Value& v) { r.row.id = v.whole(-1); };
  s[size_t(Field::Title)] = [](Record<BookItem>& r, Value& v) { r.row.title = v.takeText(); };
  s[size_t(Field::Author)] = [](Record<BookItem>& r, Value& v) { r.row.author = v.takeText(); };
  s[size_t(Field::Path)] = [](Record<BookItem>& r, Value& v) { r.row.path = v.takeText(); };
  s[size_t(Field::CoverHash)] = [](Record<BookItem>& r, Value& v) { r.row.coverHash = v.takeText(); };
  s[size_t(Field::HasCover)] = [](Record<BookItem>& r, Value& v) { r.hasCover = v.toBool(); };
  s[size_t(Field::AuthorSort)] = [](Record<BookItem>& r, Value& v) { r.row.authorSort = v.takeText(); };
  s[size_t(Field::Timestamp)] = [](Record<BookItem>& r, Value& v) { r.row.timestamp = v.takeText(); };
  s[size_t(Field::Series)] = [](Record<BookItem>& r, Value& v) { r.row.series = v.takeText(); };
  s[size_t(Field::SeriesIndex)] = [](Record<BookItem>& r, Value& v) { r.row.seriesIndex = v.toDouble(0); };
  s[size_t(Field::Tags)] = [](Record<BookItem>& r, Value& v) { r.row.tags = v.takeTextOrList(); };
  return s;
}

template <>
Setters<GroupItem> setters() {
  Setters<GroupItem> s{};
  s[size_t(Field::Id)] = [](Record<GroupItem>& r, Value& v) { r.row.id = v.whole(-1); };
  s[size_t(Field::Name)] = [](Record<GroupItem>& r, Value& v) { r.row.name = v.takeText(); };
  s[size_t(Field::BookCount)] = [](Record<GroupItem>& r, Value& v) { r.row.countLabel = countLabel(v); };
  s[size_t(Field::FirstBookPath)] = [](Record<GroupItem>& r, Value& v) { r.row.firstBookPath = v.takeText(); };
  s[size_t(Field::FirstBookCoverHash)] = [](Record<GroupItem>& r, Value& v) { r.row.firstBookCoverHash = v.takeText(); };
  return s;
}

template <>
Setters<TagGroupItem> setters() {
  Setters<TagGroupItem> s{};
  s[size_t(Field::Id)] = [](Record<TagGroupItem>& r, Value& v) { r.row.id = v.whole(-1); };
  s[size_t(Field::Name)] = [](Record<TagGroupItem>& r, Value& v) { r.row.name = v.takeText(); };
  s[size_t(Field::BookCount)] = [](Record<TagGroupItem>& r, Value& v) { r.row.countLabel = countLabel(v); };
  return s;
}

template <>
Setters<DetailItem> setters() {
  Setters<DetailItem> s{};
  s[size_t(Field::Id)] = [](Record<DetailItem>& r, Value& v) { r.row.id = v.whole(-1); };
  s[size_t(Field::Title)] = [](Record<DetailItem>& r, Value& v) { r.row.title = v.takeText(); };
  s[size_t(Field::Author)] = [](Record<DetailItem>& r, Value& v) { r.row.author = v.takeText(); };
  s[size_t(Field::Series)] = [](Record<DetailItem>& r, Value& v) { r.row.series = v.takeText(); };
  s[size_t(Field::SeriesIndex)] = [](Record<DetailItem>& r, Value& v) { r.row.seriesIndex = v.toDouble(0); };
  s[size_t(Field::Comments)] = [](Record<DetailItem>& r, Value& v) { r.row.comments = v.takeText(); };
  // The core sends the details' tags joined: an array is no text here.
  s[size_t(Field::Tags)] = [](Record<DetailItem>& r, Value& v) { r.row.tags = v.takeText(); };
  s[size_t(Field::Publisher)] = [](Record<DetailItem>& r, Value& v) { r.row.publisher = v.takeText(); };
  s[size_t(Field::Isbn)] = [](Record<DetailItem>& r, Value& v) { r.row.isbn = v.takeText(); };
  return s;
}

template <class Row>
Setter<Row> setterOf(Field f) {
  static const Setters<Row> table = setters<Row>();
  return table[size_t(f)];
}

// Only a book's tags are read from an array.
template <class Row>
bool takesList(Field f) {
  return std::is_same_v<Row, BookItem> && f == Field::Tags;
}

// The row once every key has been seen: the defaults that depend on other keys, or on none.
template <class Row>
Row finish(Record<Row>& r) {
  if constexpr (std::is_same_v<Row, BookItem>) {
    // Without a boolean "has_cover", a cover exactly when there is a cover hash.
    r.row.hasCover = r.hasCover.value_or(!r.row.coverHash.isEmpty());
  } else if constexpr (std::is_same_v<Row, GroupItem> || std::is_same_v<Row, TagGroupItem>) {
    if (r.row.countLabel.isNull()) r.row.countLabel = countLabel(Value::other());
  }
  return std::move(r.row);
}

// ---- from a document ----

Value valueOf(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::String:
      return Value::text(v.toString());
    case QJsonValue::Double:
      return Value::number(jsonNumber(v));
    case QJsonValue::Bool:
      return Value::boolean(v.toBool());
    case QJsonValue::Array: {
      QStringList texts;
      for (const QJsonValue& element : v.toArray()) {
        if (QString t = element.toString(); !t.isEmpty()) texts.append(std::move(t));
      }
      return Value::text(texts.join(QStringLiteral(", ")), Value::TextList);
    }
    default:
      return Value::other();
  }
}

template <class Row>
Row fromObject(const QJsonObject& o) {
  Record<Row> record;
  for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
    if (const Setter<Row> set = setterOf<Row>(fieldOf(it.key()))) {
      Value v = valueOf(it.value());
      set(record, v);
    }
  }
  return finish(record);
}

template <class Row>
QList<Row> parseRows(const QJsonValue& payload) {
  QList<Row> rows;
  const QJsonArray array = payload.toArray();
  rows.reserve(array.size());
  for (const QJsonValue& element : array) rows.append(fromObject<Row>(element.toObject()));
  return rows;
}

// ---- from the text ----

// Well-formed UTF-8 (what Qt's document reader takes), and no \u escape of a surrogate: the
// document reader keeps a lone one, which UTF-8 cannot carry. A backslash that is itself
// escaped may hide no such escape; taking the text to the document reader then costs only time.
bool readsAsTheDocument(const char* text, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = p + size;
  while (p < end) {
    if (end - p >= 8) {
      quint64 word;
      std::memcpy(&word, p, 8);
      if (!(word & 0x8080808080808080ull)) {
        p += 8;
        continue;
      }
    }
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // no overlong form
      if (c == 0xED) high = 0x9F;  // no surrogate
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
    if (std::size_t(end - p) < length || p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += length;
  }
  for (const char* b = text; (b = static_cast<const char*>(std::memchr(b, '\\', std::size_t(text + size - b))));
       ++b) {
    if (text + size - b >= 4 && b[1] == 'u' && (b[2] == 'd' || b[2] == 'D') && std::strchr("89abcdefABCDEF", b[3]) &&
        b[3] != '\0')
      return false;
  }
  return true;
}

// RapidJSON's events for one reply, into rows. Any event this reader does not take stops the
// reading (false), and the caller reads the text as a document.
template <class Row>
class RowStream : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RowStream<Row>> {
 public:
  using SizeType = rapidjson::SizeType;

  bool Null() { return scalar(Value::other()); }
  bool Bool(bool b) { return scalar(Value::boolean(b)); }
  bool RawNumber(const char* s, SizeType n, bool) {
    // Checked wherever it stands: the document reader refuses the whole text for one it refuses.
    const std::optional<JsonNumber> number = jsonNumber(QByteArrayView(s, n));
    return number && scalar(Value::number(*number));
  }
  bool String(const char* s, SizeType n, bool) {
    if (inWarning) {
      inWarning = false;
      warningText = QString::fromUtf8(s, qsizetype(n));
      return true;
    }
    if (top() == Level::Tags) {
      if (n > 0) {
        if (!tags.isEmpty()) tags += ", ";
        tags.append(s, n);
      }
      return true;
    }
    return scalar(Value::utf8(QByteArrayView(s, n)));
  }
  bool Key(const char* s, SizeType n, bool) {
    const std::string_view key(s, n);
    switch (top()) {
      case Level::Envelope:
        // The envelope holds one "ok" and at most one "warning"; an error or anything odd is
        // the document reader's.
        if (key == "ok" && !sawOk) {
          sawOk = true;
          return true;
        }
        if (key == "warning" && !sawWarning) {
          sawWarning = inWarning = true;
          return true;
        }
        return false;
      case Level::Record:
        field = fieldOf(key);
        setter = setterOf<Row>(field);
        return true;
      default:
        return true;
    }
  }
  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool EndObject(SizeType) { return close(); }
  bool EndArray(SizeType) { return close(); }

  // The rows, once the envelope has closed.
  std::optional<ReplyRows> take() {
    if (!done) return std::nullopt;
    return std::move(rows);
  }
  const QString& warning() const { return warningText; }

 private:
  enum class Level { Top, Envelope, Payload, Record, Tags, Skipped };
  static constexpr std::size_t kMaxDepth = 32;  // deeper is the document reader's (it has its own limit)

  Level top() const { return depth == 0 ? Level::Top : levels[depth - 1]; }
  bool push(Level level) {
    if (depth == kMaxDepth) return false;
    levels[depth++] = level;
    return true;
  }

  // A value that is not an array or an object, in whatever holds it.
  bool scalar(Value v) {
    if (inWarning) return false;  // a warning that is no text
    switch (top()) {
      case Level::Top:
        return false;  // not an envelope
      case Level::Envelope:
        rows = std::monostate();  // neither an array nor an object
        return true;
      case Level::Payload:
        if constexpr (kList) rowList().append(defaults());  // not an object: a row of defaults
        return true;
      case Level::Record:
        if (setter) setter(record, v);
        return true;
      case Level::Tags:      // a tag that is not a string gives an empty text, which is left out
      case Level::Skipped:
        return true;
    }
    return true;
  }

  bool open(bool object) {
    if (inWarning) return false;
    switch (top()) {
      case Level::Top:
        return object && push(Level::Envelope);
      case Level::Envelope:
        // The "ok" value. A list from an object, details from an array: rows of nothing.
        if constexpr (kList) {
          rows = QList<Row>();
          return push(object ? Level::Skipped : Level::Payload);
        } else {
          if (object) return startRecord();
          rows = defaults();
          return push(Level::Skipped);
        }
      case Level::Payload:
        if (object) return startRecord();
        if constexpr (kList) rowList().append(defaults());
        return push(Level::Skipped);
      case Level::Record:
        if (!object && takesList<Row>(field)) {
          tags.clear();
          return push(Level::Tags);
        }
        if (setter) {
          Value other = Value::other();
          setter(record, other);
        }
        return push(Level::Skipped);
      case Level::Tags:
      case Level::Skipped:
        return push(Level::Skipped);
    }
    return false;
  }

  bool close() {
    const Level closed = top();
    --depth;
    switch (closed) {
      case Level::Envelope:
        done = sawOk;
        return true;
      case Level::Record:
        if constexpr (kList) {
          rowList().append(finish(record));
        } else {
          rows = finish(record);
        }
        return true;
      case Level::Tags: {
        Value joined = Value::utf8(QByteArrayView(tags.constData(), tags.size()), Value::TextList);
        setter(record, joined);
        return true;
      }
      default:
        return true;
    }
  }

  QList<Row>& rowList() { return std::get<QList<Row>>(rows); }
  bool startRecord() {
    record = Record<Row>();
    return push(Level::Record);
  }
  static Row defaults() {
    Record<Row> none;
    return finish(none);
  }

  // One book's details are one object; every other reply is a list.
  static constexpr bool kList = !std::is_same_v<Row, DetailItem>;
  Level levels[kMaxDepth] = {};
  std::size_t depth = 0;
  bool sawOk = false;
  bool sawWarning = false;
  bool inWarning = false;  // the next value is the warning's
  QString warningText;
  bool done = false;
  Field field = Field::None;  // of the key just read in a record
  Setter<Row> setter = nullptr;  // its setter
  Record<Row> record;
  QByteArray tags;  // the tags read so far, as UTF-8, joined
  ReplyRows rows;
};

template <class Row>
std::optional<ReplyRows> stream(const char* text, QString* warning) {
  if (!readsAsTheDocument(text, std::strlen(text))) return std::nullopt;
  RowStream<Row> handler;
  rapidjson::Reader reader;
  rapidjson::StringStream input(text);
  if (reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(input, handler).IsError()) return std::nullopt;
  std::optional<ReplyRows> rows = handler.take();
  if (rows && warning) *warning = handler.warning();
  return rows;
}

// A large list is read in pieces side by side, each piece an envelope of its own: the reply's
// start and records up to the first cut, closed with "]}"; then the records between two cuts,
// opened as the reply is and closed alike; the last records with the reply's own end. A cut goes
// where one record ends and the next begins (a closing brace, a comma, an opening brace and a
// quote); one that fell elsewhere (inside a text) leaves a piece that does not read, and then the
// reply is read in one piece. When every piece reads, each cut stood between two records: a
// reader of the whole text stands there too, after the same records.
constexpr std::string_view kListStart = R"({"ok":[)";
constexpr std::size_t kPieceBytes = 1 << 20;  // a piece smaller than this costs more to start than it saves

template <class Row>
std::optional<ReplyRows> streamInPieces(const char* text, QString* warning) {
  const std::string_view whole(text);
  const int pieces = int(std::min<std::size_t>(std::max(1, QThread::idealThreadCount()), whole.size() / kPieceBytes));
  if (pieces < 2 || !whole.starts_with(kListStart)) return stream<Row>(text, warning);
  std::vector<std::size_t> cuts{kListStart.size() - 1};  // each piece's records start after its cut
  for (int i = 1; i < pieces; ++i) {
    const std::size_t at = whole.find("},{\"", std::max(cuts.back() + 1, whole.size() * i / pieces));
    if (at == std::string_view::npos) break;
    cuts.push_back(at + 1);
  }
  cuts.push_back(std::string_view::npos);
  std::vector<int> indexes(cuts.size() - 1);
  std::iota(indexes.begin(), indexes.end(), 0);
  QString lastWarning;  // the envelope's end, and so its warning, is in the last piece alone
  const auto readPiece = [&](int i) -> std::optional<ReplyRows> {
    const std::size_t from = cuts[i] + 1, to = cuts[i + 1];
    std::string piece(kListStart);
    piece += to == std::string_view::npos ? whole.substr(from) : whole.substr(from, to - from);
    if (to != std::string_view::npos) piece += "]}";
    return stream<Row>(piece.c_str(), to == std::string_view::npos ? &lastWarning : nullptr);
  };
  QList<std::optional<ReplyRows>> read =
      QtConcurrent::blockingMapped<QList<std::optional<ReplyRows>>>(indexes, std::function(readPiece));
  qsizetype total = 0;
  for (const std::optional<ReplyRows>& rows : read) {
    if (!rows || !std::holds_alternative<QList<Row>>(*rows)) return stream<Row>(text, warning);
    total += std::get<QList<Row>>(*rows).size();
  }
  if (warning) *warning = lastWarning;
  QList<Row> all;
  all.reserve(total);
  for (std::optional<ReplyRows>& rows : read) all.append(std::move(std::get<QList<Row>>(*rows)));
  return all;
}

}  // namespace

BookItem BookItem::fromJson(const QJsonObject& o) { return fromObject<BookItem>(o); }
GroupItem GroupItem::fromJson(const QJsonObject& o) { return fromObject<GroupItem>(o); }
TagGroupItem TagGroupItem::fromJson(const QJsonObject& o) { return fromObject<TagGroupItem>(o); }
DetailItem DetailItem::fromJson(const QJsonObject& o) { return fromObject<DetailItem>(o); }

QList<BookItem> parseBooks(const QJsonValue& payload) { return parseRows<BookItem>(payload); }
QList<GroupItem> parseGroups(const QJsonValue& payload) { return parseRows<GroupItem>(payload); }
QList<TagGroupItem> parseTagGroups(const QJsonValue& payload) { return parseRows<TagGroupItem>(payload); }

ReplyRows replyRows(const QJsonValue& payload, RowKind kind) {
  if (!payload.isArray() && !payload.isObject()) return {};
  switch (kind) {
    case RowKind::Books:
      return parseBooks(payload);
    case RowKind::Groups:
      return parseGroups(payload);
    case RowKind::TagGroups:
      return parseTagGroups(payload);
    case RowKind::Details:
      return DetailItem::fromJson(payload.toObject());
  }
  return {};
}

std::optional<ReplyRows> streamReplyRows(const char* text, RowKind kind, QString* warning) {
  if (!text) return std::nullopt;
  switch (kind) {
    case RowKind::Books:
      return streamInPieces<BookItem>(text, warning);
    case RowKind::Groups:
      return streamInPieces<GroupItem>(text, warning);
    case RowKind::TagGroups:
      return streamInPieces<TagGroupItem>(text, warning);
    case RowKind::Details:
      return stream<DetailItem>(text, warning);
  }
  return std::nullopt;
}

QString displayTitle(const QString& title, const QString& series, double seriesIndex) {
  if (series.trimmed().isEmpty() || !(seriesIndex > 0)) return title;
  double whole = 0;
  // A whole number past 64 bits has no integer form: it is written like a fraction.
  const bool integral = std::modf(seriesIndex, &whole) == 0 && whole < 9223372036854775808.0;
  const QString index = integral ? QString::number(static_cast<qint64>(whole)) : QString::number(seriesIndex, 'g', 6);
  return QStringLiteral("%1 #%2").arg(title, index);
}
