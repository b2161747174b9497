// The rows read from the core's library records, from a document and straight from the reply's
// text, and displayTitle.
#include <cmath>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "reply_rows.h"

// Checks that the core's replies become the same rows by two routes: streamReplyRows, which works
// on the reply's text, and the functions that take Qt's JSON values. The field tables run one
// record through both routes and compare a single field or label. The envelope tables hand whole
// replies to the stream reader and, where it returns rows, compare them with replyRows on the
// parsed document. That comparison goes through describe, which flattens rows to text, so a new
// row field has to be added there to be compared. The helpers share no state and the cases need no
// order. RowKind is registered here because a test table has a column of it.
Q_DECLARE_METATYPE(RowKind)

namespace {

// QJsonDocument has an object or an array at its root, so the text is wrapped in brackets and the
// first element taken: null is parsed as [null]. Text that does not parse leaves an empty array,
// whose first() is an undefined value.
QJsonValue json(const char* text) {
  return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().first();
}

// The row of a one-record list reply, read by the stream reader.
template <class Row>
Row streamed(const QByteArray& record, RowKind kind) {
  // The record is put in the envelope the stream reader expects: {"id":3.9} becomes
  // {"ok":[{"id":3.9}]}.
  const std::optional<ReplyRows> rows = streamReplyRows(QByteArray("{\"ok\":[" + record + "]}").constData(), kind);
  // Refused text, another row type in the variant and a count other than one all end in a default
  // row. The order matters: std::get throws on the wrong alternative, and first() needs a list
  // that is not empty.
  if (!rows || !std::holds_alternative<QList<Row>>(*rows) || std::get<QList<Row>>(*rows).size() != 1) return {};
  return std::get<QList<Row>>(*rows).first();
}

// Seventeen significant digits tell any two different doubles apart. The sign mark is there for
// zero, since -0.0 == 0.0 holds; every number with its sign bit set gets it, so -1.5 reads
// "-1.5(-)".
QString number(double d) { return QString::number(d, 'g', 17) + (std::signbit(d) ? "(-)" : ""); }

// Every field of every row, so that two readings compare as texts.
QString describe(const BookItem& b) {
  // The order of the fields is free, but both readings must pass through the same overload. A
  // field missing from this list would not be compared in the document tests.
  return QStringList{QString::number(b.id), b.title, b.author, b.path, b.coverHash, b.hasCover ? "cover" : "none",
                     b.authorSort, b.timestamp, b.series, number(b.seriesIndex), b.tags}
      .join('|');
}
QString describe(const GroupItem& g) {
  return QStringList{QString::number(g.id), g.name, g.countLabel, g.firstBookPath, g.firstBookCoverHash}.join('|');
}
QString describe(const TagGroupItem& t) { return QStringList{QString::number(t.id), t.name, t.countLabel}.join('|'); }
QString describe(const DetailItem& d) {
  return QStringList{QString::number(d.id), d.title, d.author, d.series, number(d.seriesIndex), d.comments, d.tags,
                     d.publisher, d.isbn}
      .join('|');
}
QString describe(const ReplyRows& rows) {
  // The lambda is compiled once per alternative of the variant, and if constexpr drops the
  // branches that would not compile for it, such as the loop for a DetailItem. decay_t strips the
  // const reference so that is_same_v can match.
  return std::visit(
      [](const auto& r) -> QString {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return QStringLiteral("no rows");
        } else if constexpr (std::is_same_v<T, DetailItem>) {
          // The leading word keeps the alternatives apart: a details row and a list holding one
          // row cannot give the same text. An empty list still gives "list" and a line break,
          // unlike "no rows".
          return QStringLiteral("details ") + describe(r);
        } else {
          QStringList lines;
          for (const auto& row : r) lines << describe(row);
          return QStringLiteral("list\n") + lines.join('\n');
        }
      },
      rows);
}

// Lets one table check fields of different types. A name not handled here gives an invalid
// QVariant, so a new field in the table needs its line here too. The id is cast to qlonglong, the
// type of the expected values.
QVariant bookField(const BookItem& b, const QString& name) {
  if (name == "id") return qlonglong(b.id);
  if (name == "tags") return b.tags;
  if (name == "hasCover") return b.hasCover;
  if (name == "seriesIndex") return b.seriesIndex;
  if (name == "title") return b.title;
  return {};
}

}  // namespace

// Qt Test runs each private slot as a case. A slot whose name ends in _data fills the table for
// the slot of the same name without the ending, which then runs once per row.
class ReplyRowsTest : public QObject {
  Q_OBJECT

 private slots:
  void readsBookFields_data() {
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("expected");
    // A whole number written with a fraction part is still an id; a string is not converted, and
    // -1 stands for no usable id.
    QTest::newRow("id written 42.0") << QByteArray(R"j({"id":42.0})j") << "id" << QVariant(42LL);
    QTest::newRow("id as a string") << QByteArray(R"j({"id":"42"})j") << "id" << QVariant(-1LL);
    QTest::newRow("id missing") << QByteArray("{}") << "id" << QVariant(-1LL);
    // Fractions are cut toward zero, so 3.9 gives 3 and -0.5 gives 0. Rounding down would turn
    // -0.5 into -1, the value of a missing id.
    QTest::newRow("id 3.9 truncated") << QByteArray(R"j({"id":3.9})j") << "id" << QVariant(3LL);
    QTest::newRow("id -0.5 truncated") << QByteArray(R"j({"id":-0.5})j") << "id" << QVariant(0LL);
    // This is 2^53 + 1, which a double cannot hold: read through one it would come out as
    // 9007199254740992. Whole numbers therefore have to be kept as 64-bit integers.
    QTest::newRow("id above 2^53 exact") << QByteArray(R"j({"id":9007199254740993})j") << "id"
                                         << QVariant(9007199254740993LL);
    // Converting a double outside the 64-bit range to an integer is undefined in C++, so the range
    // has to be checked first.
    QTest::newRow("id out of range") << QByteArray(R"j({"id":1e30})j") << "id" << QVariant(-1LL);
    // Close to the bound: 2^63 is about 9.22e18, so 9.3e18 is just too large.
    QTest::newRow("id 9.3e18") << QByteArray(R"j({"id":9.3e18})j") << "id" << QVariant(-1LL);
    // Joining without dropping the empty text would give "Fiction, , History".
    QTest::newRow("tags array drops empty texts") << QByteArray(R"j({"tags":["Fiction","","History"]})j") << "tags"
                                                  << QVariant("Fiction, History");
    QTest::newRow("tags empty array") << QByteArray(R"j({"tags":[]})j") << "tags" << QVariant("");
    QTest::newRow("tags array with a number") << QByteArray(R"j({"tags":[7,"Sci-Fi"]})j") << "tags"
                                              << QVariant("Sci-Fi");
    // A text is taken as it stands, so both forms of the same tags end in the same string.
    QTest::newRow("tags as one text") << QByteArray(R"j({"tags":"Fiction, History"})j") << "tags"
                                      << QVariant("Fiction, History");
    QTest::newRow("tags null") << QByteArray(R"j({"tags":null})j") << "tags" << QVariant("");
    // With no has_cover key, a hash that is not empty is enough to mean a cover.
    QTest::newRow("cover from the hash") << QByteArray(R"j({"cover_hash":"ab12"})j") << "hasCover" << QVariant(true);
    // A boolean has_cover decides alone, whatever the hash says.
    QTest::newRow("has_cover false wins") << QByteArray(R"j({"cover_hash":"ab12","has_cover":false})j") << "hasCover"
                                          << QVariant(false);
    // The number 1 is not a boolean and is ignored; the empty hash then decides, which gives
    // false.
    QTest::newRow("has_cover not a boolean") << QByteArray(R"j({"cover_hash":"","has_cover":1})j") << "hasCover"
                                             << QVariant(false);
    QTest::newRow("cover_hash null") << QByteArray(R"j({"cover_hash":null,"has_cover":true})j") << "hasCover"
                                     << QVariant(true);
    // 1.1 stored as a 32-bit float and widened to a double gives this number. It is kept as it is
    // and not rounded back to 1.1.
    QTest::newRow("series index 1.1 as a float") << QByteArray(R"j({"series_index":1.100000023841858})j")
                                                 << "seriesIndex" << QVariant(1.100000023841858);
    QTest::newRow("series index null") << QByteArray(R"j({"series_index":null})j") << "seriesIndex" << QVariant(0.0);
    QTest::newRow("title a number") << QByteArray(R"j({"title":12})j") << "title" << QVariant("");
  }
  void readsBookFields() {
    QFETCH(QByteArray, record);
    QFETCH(QString, field);
    QFETCH(QVariant, expected);
    // One expected value serves both routes, so a rule changed in one reader has to be changed in
    // the other as well.
    QCOMPARE(bookField(BookItem::fromJson(json(record.constData()).toObject()), field), expected);
    QCOMPARE(bookField(streamed<BookItem>(record, RowKind::Books), field), expected);
  }

  void readsEachBookRecordOfTheCore() {
    // The records hold )" inside, as in "Dune (1)", which would end a plain raw string; the j in
    // the delimiter prevents that. The two records differ in their keys: the first has has_cover,
    // the second author_sort and root_folder.
    const QList<BookItem> books = parseBooks(json(
        R"j([{"author":"Herbert, Frank","cover_hash":null,"has_cover":true,"id":1,"path":"/lib/Frank Herbert/Dune (1)",)j"
        R"j("series":"Dune","series_index":1.0,"tags":["Fiction","SF"],"timestamp":"2020-01-01 00:00:00+00:00",)j"
        R"j("title":"Dune"},)j"
        R"j({"author":"Frank Herbert","author_sort":"Herbert, Frank","cover_hash":"","id":2,"path":"/lib/x",)j"
        R"j("root_folder":"","series":null,"series_index":0.0,"tags":[],"timestamp":"t","title":"Whipping Star"}])j"));
    QCOMPARE(books.size(), 2);
    const BookItem& listed = books[0];
    QCOMPARE(listed.id, 1);
    QCOMPARE(listed.author, "Herbert, Frank");
    QCOMPARE(listed.path, "/lib/Frank Herbert/Dune (1)");
    // The hash is null here, so the cover is known from has_cover alone.
    QVERIFY(listed.hasCover);
    QCOMPARE(listed.coverHash, "");
    QCOMPARE(listed.series, "Dune");
    QCOMPARE(listed.seriesIndex, 1.0);
    QCOMPARE(listed.tags, "Fiction, SF");
    QCOMPARE(listed.timestamp, "2020-01-01 00:00:00+00:00");
    // The first record has no author_sort key; a missing text reads as an empty one and is not
    // filled from the author.
    QCOMPARE(listed.authorSort, "");
    const BookItem& browsed = books[1];
    QVERIFY(!browsed.hasCover);  // only the book list says whether there is a cover
    QCOMPARE(browsed.authorSort, "Herbert, Frank");
    QCOMPARE(browsed.series, "");
  }

  void readsGroupCounts_data() {
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("label");
    // The word does not change with the number, so one book reads "1 books".
    QTest::newRow("one book") << QByteArray(R"j({"book_count":1})j") << "1 books";
    QTest::newRow("no count") << QByteArray("{}") << "0 books";
    // Counts are cut like ids, 2.7 to 2, but a count that is missing or not a number becomes 0 and
    // not -1.
    QTest::newRow("2.7 truncated") << QByteArray(R"j({"book_count":2.7})j") << "2 books";
    QTest::newRow("count as a string") << QByteArray(R"j({"book_count":"5"})j") << "0 books";
  }
  void readsGroupCounts() {
    QFETCH(QByteArray, record);
    QFETCH(QString, label);
    // Groups and tag groups share the label rule, and each has two readers, so the same record
    // goes through all four.
    QCOMPARE(GroupItem::fromJson(json(record.constData()).toObject()).countLabel, label);
    QCOMPARE(TagGroupItem::fromJson(json(record.constData()).toObject()).countLabel, label);
    QCOMPARE(streamed<GroupItem>(record, RowKind::Groups).countLabel, label);
    QCOMPARE(streamed<TagGroupItem>(record, RowKind::TagGroups).countLabel, label);
  }

  // A reply read straight from its text gives the rows its document gives; a text whose reading
  // could differ is not taken (the load then reads its document).
  void theStreamReadsAReplyAsItsDocumentDoes_data() {
    // taken is false where streamReplyRows must return nothing. That also covers some valid JSON
    // which the reader leaves to the document.
    QTest::addColumn<RowKind>("kind");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("taken");
    // A bare literal streamed into a table row is stored as a QString, which would not match the
    // QByteArray column. The parameter's type converts it first.
    const auto row = [](const char* name, RowKind kind, const QByteArray& reply, bool taken) {
      QTest::newRow(name) << kind << reply << taken;
    };
    row("book list", RowKind::Books,
        R"j({"ok":[{"author":"Herbert, Frank","cover_hash":null,"has_cover":true,"id":1,"path":"/lib/Frank Herbert/Dune (1)",)j"
        R"j("series":"Dune","series_index":1.0,"tags":["Fiction","SF"],"timestamp":"2020-01-01 00:00:00+00:00",)j"
        R"j("title":"Dune"},{"author":"Frank Herbert","author_sort":"Herbert, Frank","cover_hash":"","id":2,)j"
        R"j("path":"/lib/x","root_folder":"","series":null,"series_index":0.0,"tags":[],"timestamp":"t","title":"Émile"}]})j",
        true);
    row("authors", RowKind::Groups,
        R"j({"ok":[{"book_count":3,"first_book_cover_hash":"0123","first_book_path":"/lib/a/b (4)","id":7,)j"
        R"j("name":"Herbert, Frank","sort":"x"},{"book_count":2.7},{"id":3}]})j",
        true);
    row("tags", RowKind::TagGroups, R"j({"ok":[{"book_count":12,"id":3,"name":"Fantasy"}]})j", true);
    row("details", RowKind::Details,
        R"j({"ok":{"author":"Frank Herbert","comments":"A desert planet.","id":9,"isbn":"978","publisher":"Chilton",)j"
        R"j("series":"Dune","series_index":1.5,"tags":"Fiction, SF","title":"Dune"}})j",
        true);
    row("details from a number", RowKind::Details, R"j({"ok":5})j", true);
    row("details from an array", RowKind::Details, R"j({"ok":[{"id":9}]})j", true);
    row("a list from an object", RowKind::Books, R"j({"ok":{"id":1}})j", true);
    row("a list from null", RowKind::Groups, R"j({"ok":null})j", true);
    // The object with id 2 sits inside an array that is itself one element, so it must not appear
    // as a row of its own.
    row("elements that are not objects", RowKind::Books, R"j({"ok":[{"id":5},7,[1,{"id":2}],null,"x",{"id":3}]})j", true);
    // The last value counts even when its type is wrong. has_cover ends as 1, which is no boolean,
    // so the earlier false must be forgotten and the hash "x" decides: there is a cover. The title
    // ends as null and so reads empty.
    row("a repeated key keeps its last value", RowKind::Books,
        R"j({"ok":[{"id":1,"id":2,"tags":["a"],"tags":"b","has_cover":false,"has_cover":1,"cover_hash":"x",)j"
        R"j("title":"a","title":null}]})j",
        true);
    row("an escaped key", RowKind::Books, R"j({"ok":[{"t\u0069tle":"x","\u0069d":4}]})j", true);
    // Not a raw string: the meta-object compiler misreads a backslash and a quote inside one.
    row("escapes", RowKind::Books,
        "{\"ok\":[{\"title\":\"a\\\"b\\\\c\\/d\\n\\t\\u00e9\\u0000e\",\"tags\":[\"\\u00c5\",\"x\\u0001\"]}]}", true);
    // The limits of both number types: 9223372036854775808 is 2^63, one above the largest 64-bit
    // integer, while its negative still fits; 4.9e-324 is the smallest positive double. The
    // negative zeros are told apart by the sign mark in number().
    row("numbers as the document keeps them", RowKind::Books,
        R"j({"ok":[{"id":42.0,"series_index":-0.0},{"id":9007199254740993,"series_index":1e2},)j"
        R"j({"id":9223372036854775808,"series_index":4.9e-324},{"id":-0.5,"series_index":1.100000023841858},)j"
        R"j({"id":-9223372036854775808,"series_index":-0},{"id":1E3,"series_index":12345678901234567890}]})j",
        true);
    row("values of other types", RowKind::Books,
        R"j({"ok":[{"title":["x"],"author":{"a":1},"path":5,"series":true,"series_index":"2","id":"3","tags":{"t":1}}]})j",
        true);
    row("tags that are not strings", RowKind::Books, R"j({"ok":[{"tags":["a",["b"],{"c":"d"},"",7,null,"e"]}]})j", true);
    row("details' tags as an array", RowKind::Details, R"j({"ok":{"tags":["a","b"]}})j", true);
    row("white space around", RowKind::Books, " {\"ok\" :\t[ {\"id\" : 1 } ] }\r\n", true);
    // Valid JSON, yet left to the document: the stream reader may refuse more than Qt does, as
    // long as it does not accept something it reads differently.
    row("an escaped surrogate pair", RowKind::Books, R"j({"ok":[{"title":"\ud83d\ude00"}]})j", false);
    row("a lone surrogate", RowKind::Books, R"j({"ok":[{"title":"\uDC00"}]})j", false);
    // The number stands under a key that no row uses, and the reply is refused all the same:
    // skipped values are checked too.
    row("a number too small for a double", RowKind::Books, R"j({"ok":[{"x":1e-400}]})j", false);
    row("a number too large for a double", RowKind::Books, R"j({"ok":[{"id":1e400}]})j", false);
    // Forty arrays inside each other are valid JSON but deeper than the stream reader goes.
    row("deep nesting", RowKind::Books, "{\"ok\":[{\"x\":" + QByteArray(40, '[') + QByteArray(40, ']') + "}]}", false);
    row("an error", RowKind::Books, R"j({"error":"boom"})j", false);
    row("ok beside an error", RowKind::Books, R"j({"ok":[],"error":"boom"})j", false);
    row("ok twice", RowKind::Books, R"j({"ok":[{"id":1}],"ok":[]})j", false);
    row("no ok", RowKind::Books, "{}", false);
    row("not an object", RowKind::Books, "[]", false);
    // C0 80 spells U+0000 in two bytes, which UTF-8 forbids. The next two rows are ED A0 80, which
    // would be U+D800, and F4 90 80 80, which would be U+110000.
    row("an overlong UTF-8 form", RowKind::Books, "{\"ok\":[{\"title\":\"\xC0\x80\"}]}", false);
    row("a surrogate in UTF-8", RowKind::Books, "{\"ok\":[{\"title\":\"\xED\xA0\x80\"}]}", false);
    row("past U+10FFFF", RowKind::Books, "{\"ok\":[{\"title\":\"\xF4\x90\x80\x80\"}]}", false);
    // F0 9F 98 80 is U+1F600, and EF BF BE is U+FFFE, a noncharacter that is still well-formed
    // UTF-8. Neither may be refused.
    row("four-byte UTF-8", RowKind::Books, "{\"ok\":[{\"title\":\"\xF0\x9F\x98\x80 \xEF\xBF\xBE\"}]}", true);
    row("a raw control character", RowKind::Books, "{\"ok\":[{\"title\":\"a\x01\"}]}", false);
    row("an escape JSON does not have", RowKind::Books, R"j({"ok":[{"title":"a\qb"}]})j", false);
    row("a byte-order mark", RowKind::Books, "\xEF\xBB\xBF{\"ok\":[]}", false);
    row("text after the envelope", RowKind::Books, R"j({"ok":[]} x)j", false);
    row("cut short", RowKind::Books, R"j({"ok":[{"id":1)j", false);
    // The core's sentence for the user beside the rows.
    row("a warning after the rows", RowKind::Books,
        R"j({"ok":[{"id":1,"title":"Dune"}],"warning":"Calibre is writing the library \u2014 as it was"})j", true);
    // The keys of the envelope may come in either order.
    row("a warning before the rows", RowKind::Details, R"j({"warning":"w","ok":{"id":9}})j", true);
    row("a warning that is no text", RowKind::Books, R"j({"ok":[],"warning":["w"]})j", false);
    row("a warning that is a number", RowKind::Books, R"j({"ok":[],"warning":5})j", false);
    row("a warning twice", RowKind::Books, R"j({"ok":[],"warning":"a","warning":"b"})j", false);
    row("a warning without ok", RowKind::Books, R"j({"warning":"w"})j", false);
    row("a warning beside an error", RowKind::Books, R"j({"error":"boom","warning":"w"})j", false);
  }
  void theStreamReadsAReplyAsItsDocumentDoes() {
    QFETCH(RowKind, kind);
    QFETCH(QByteArray, reply);
    QFETCH(bool, taken);
    // A marker to show whether the reader wrote to the warning: a refused reply must leave it
    // alone, and a reply taken without a warning must clear it.
    QString warning = QStringLiteral("not read");
    const std::optional<ReplyRows> rows = streamReplyRows(reply.constData(), kind, &warning);
    QCOMPARE(rows.has_value(), taken);
    if (!rows) {
      QCOMPARE(warning, QStringLiteral("not read"));
      return;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(reply, &error);
    // Whatever the stream reader takes must also be valid to Qt's parser; without this check two
    // empty readings could agree on broken text.
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(document.object().contains("ok"));
    QCOMPARE(describe(*rows), describe(replyRows(document.object().value("ok"), kind)));
    // A missing key gives an empty string here, so this also proves that the marker was replaced.
    QCOMPARE(warning, document.object().value("warning").toString());
  }

  void readsAuthorsSeriesAndTags() {
    // The second record carries null for path and hash, which must read as empty texts. sort and
    // author are keys without a field in GroupItem.
    const QList<GroupItem> groups = parseGroups(
        json(R"j([{"book_count":3,"first_book_cover_hash":"0123456789abcdef","first_book_path":"/lib/a/b (4)",)j"
             R"j("id":7,"name":"Herbert, Frank","sort":"x"},)j"
             R"j({"author":"y","book_count":1,"first_book_cover_hash":null,"first_book_path":null,"id":8,)j"
             R"j("name":"Dune"}])j"));
    QCOMPARE(groups.size(), 2);
    QCOMPARE(groups[0].id, 7);
    QCOMPARE(groups[0].name, "Herbert, Frank");
    QCOMPARE(groups[0].countLabel, "3 books");
    QCOMPARE(groups[0].firstBookPath, "/lib/a/b (4)");
    QCOMPARE(groups[1].firstBookPath, "");
    QCOMPARE(groups[0].firstBookCoverHash, "0123456789abcdef");
    QCOMPARE(groups[1].firstBookCoverHash, "");
    const QList<TagGroupItem> tags = parseTagGroups(json(R"j([{"book_count":12,"id":3,"name":"Fantasy"}])j"));
    QCOMPARE(tags.size(), 1);
    QCOMPARE(tags[0].id, 3);
    QCOMPARE(tags[0].name, "Fantasy");
    QCOMPARE(tags[0].countLabel, "12 books");
  }

  void listReadersKeepEveryElementInOrder() {
    // A value that is no array gives no rows, but an element that is no object keeps its place as
    // a row with default values, so positions still match the reply.
    QVERIFY(parseBooks(json(R"j({"id":1})j")).isEmpty());
    QVERIFY(parseGroups(json("null")).isEmpty());
    const QList<BookItem> books = parseBooks(json(R"j([{"id":5},7,{"id":3}])j"));
    QCOMPARE(books.size(), 3);
    QCOMPARE(books[0].id, 5);
    QCOMPARE(books[1].id, -1);
    QCOMPARE(books[2].id, 3);
    const QList<GroupItem> groups = parseGroups(json("[7]"));
    QCOMPARE(groups.size(), 1);
    QCOMPARE(groups[0].id, -1);
    QCOMPARE(groups[0].countLabel, "0 books");
  }

  void readsDetails() {
    const DetailItem d = DetailItem::fromJson(json(
        R"j({"author":"Frank Herbert","author_sort":"Herbert, Frank","comments":"A desert planet.","id":9,)j"
        R"j("isbn":"978-0441013593","pubdate":"1965-08-01","publisher":"Chilton","series":"Dune",)j"
        R"j("series_index":1.0,"tags":"Fiction, SF","timestamp":"t","title":"Dune"})j")
                                                  .toObject());
    QCOMPARE(d.id, 9);
    QCOMPARE(d.title, "Dune");
    QCOMPARE(d.author, "Frank Herbert");
    QCOMPARE(d.series, "Dune");
    QCOMPARE(d.seriesIndex, 1.0);
    QCOMPARE(d.comments, "A desert planet.");
    QCOMPARE(d.tags, "Fiction, SF");
    QCOMPARE(d.publisher, "Chilton");
    QCOMPARE(d.isbn, "978-0441013593");

    // toObject() on an array gives an empty object, so the 9 inside is not found and the defaults
    // remain.
    const DetailItem fromArray = DetailItem::fromJson(json(R"j([{"id":9}])j").toObject());
    QCOMPARE(fromArray.id, -1);
    QCOMPARE(fromArray.title, "");
    QCOMPARE(QByteArray(QMetaType::fromType<DetailItem>().name()), "DetailItem");
  }

  // A reply of many megabytes is read in pieces side by side; the rows are its document's, also
  // when its texts hold what a cut between two records looks for.
  void aLargeReplyGivesTheRowsOfItsDocument_data() {
    QTest::addColumn<QByteArray>("title");
    QTest::addColumn<QByteArray>("end");
    QTest::addColumn<bool>("taken");
    QTest::newRow("plain records") << QByteArray("A Fairly Long Title") << QByteArray("]}") << true;
    // A title that ends in "},{": with its closing quote it reads as the place of a cut.
    QTest::newRow("texts that hold a cut") << QByteArray("a},{") << QByteArray("]}") << true;
    // The bad end lies behind all the records, so a refusal has to hold even after the pieces
    // before it were read.
    QTest::newRow("text after the envelope") << QByteArray("A Title") << QByteArray("]} x") << false;
    QTest::newRow("a warning after the rows")
        << QByteArray("A Title") << QByteArray("],\"warning\":\"as it was\"}") << true;
  }
  void aLargeReplyGivesTheRowsOfItsDocument() {
    QFETCH(QByteArray, title);
    QFETCH(QByteArray, end);
    QFETCH(bool, taken);
    // Plain strings: the meta-object compiler counts the braces inside raw ones.
    QByteArray reply = "{\"ok\":[";
    // The records vary in author, id and index, so a piece put back in the wrong place changes the
    // text of describe. The nested array in the tags puts brackets inside a record.
    for (int i = 0; i < 40000; ++i) {
      if (i) reply += ',';
      reply += "{\"author\":\"Author " + QByteArray::number(i % 700) + "\",\"cover_hash\":null,\"has_cover\":true,\"id\":" +
               QByteArray::number(i) + ",\"path\":\"/lib/Some Author/" + title + " (" + QByteArray::number(i) +
               ")\",\"series\":\"Série\",\"series_index\":" + QByteArray::number(i % 9 + 0.5) +
               ",\"tags\":[\"Fiction\",[\"nested\"],\"Science Fiction\"],\"timestamp\":\"2021-04-05 10:11:12+00:00\",\"title\":\"" +
               title + "\"}";
    }
    reply += end;
    // 8 << 20 is 8,388,608 bytes, so 40,000 records must average about 210 bytes. Shortening the
    // record above can bring the reply below this.
    QVERIFY(reply.size() > 8 << 20);  // several pieces
    QString warning;
    const std::optional<ReplyRows> rows = streamReplyRows(reply.constData(), RowKind::Books, &warning);
    QCOMPARE(rows.has_value(), taken);
    if (!rows) return;
    // The count is checked first because it fails with two numbers, where describe would fail with
    // megabytes of text.
    QCOMPARE(std::get<QList<BookItem>>(*rows).size(), 40000);
    const QJsonObject document = QJsonDocument::fromJson(reply).object();
    QCOMPARE(describe(*rows), describe(replyRows(document.value("ok"), RowKind::Books)));
    QCOMPARE(warning, document.value("warning").toString());
  }

  void displayTitle_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("series");
    QTest::addColumn<double>("index");
    QTest::addColumn<QString>("shown");
    QTest::newRow("whole index") << "Dune" << "Dune Chronicles" << 1.0 << "Dune #1";
    QTest::newRow("half index") << "Dune" << "Dune Chronicles" << 1.5 << "Dune #1.5";
    // An index of zero or below shows no number, and neither does NaN, for which every comparison
    // with zero is false.
    QTest::newRow("index 0") << "Dune" << "Dune Chronicles" << 0.0 << "Dune";
    QTest::newRow("negative index") << "Dune" << "Dune Chronicles" << -1.0 << "Dune";
    QTest::newRow("not a number") << "Dune" << "Dune Chronicles" << qQNaN() << "Dune";
    QTest::newRow("blank series") << "Dune" << "  " << 3.0 << "Dune";
    // The general format keeps six significant digits, which turns 1234567.5 into 1.23457e+06.
    // Whole numbers such as 1e15 are written out in full.
    QTest::newRow("large index with a fraction") << "Dune" << "S" << 1234567.5 << "Dune #1.23457e+06";
    QTest::newRow("1e15") << "Dune" << "S" << 1e15 << "Dune #1000000000000000";
    // The largest signed 64-bit integer is about 9.22e18, so 1e20 cannot be written through one
    // and keeps the general format.
    QTest::newRow("whole index past 64 bits") << "Dune" << "S" << 1e20 << "Dune #1e+20";
    // Had the title been put through QString::arg, the %1 in it could be taken for a placeholder.
    QTest::newRow("percent sequence in the title") << "100%1 Proof" << "Spirits" << 2.0 << "100%1 Proof #2";
  }
  void displayTitle() {
    QFETCH(QString, title);
    QFETCH(QString, series);
    QFETCH(double, index);
    QFETCH(QString, shown);
    // The leading :: is needed: inside this slot the plain name means the slot itself.
    QCOMPARE(::displayTitle(title, series, index), shown);
  }
};

// Starts a QCoreApplication without a GUI, so no display is needed. The .moc include below is
// there because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(ReplyRowsTest)
#include "reply_rows_test.moc"
