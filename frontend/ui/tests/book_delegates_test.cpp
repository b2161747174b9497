// The tile and list delegates painted into an image over a real BookModel: the boxes, fonts,
// texts and pictures at the pixels the layout gives them.
#include <QApplication>
#include <QIdentityProxyModel>
#include <QPainter>
#include <QSignalSpy>
#include <QStyleOptionViewItem>
#include <QTest>

#include "book_delegates.h"
#include "book_model.h"
#include "theme.h"

namespace {

// Away from the origin, so a delegate that painted at 0,0 instead of at the option's rectangle
// would miss the expected pixels.
constexpr int X = 10, Y = 20;  // the item's top left inside the image
const QColor kWhite(255, 255, 255);
// Each channel is 255 * (1 - 20 / 255) = 235.
const QColor kShade(235, 235, 235);  // black at alpha 20 over white

QImage coverImage(QColor color, int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(color);
  return img;
}

// The path is made from the title and is the key by which covers are asked for and delivered:
// "Lathe" becomes "/lib/Lathe". A test that applies a cover has to spell the same path.
BookItem book(const QString& title, const QString& author = "Ursula K. Le Guin") {
  BookItem b;
  b.id = 7;
  b.title = title;
  b.author = author;
  b.path = "/lib/" + title;
  return b;
}

// Stands in for what a view would fill in. The palette is copied at the moment of the call, so a
// theme has to be applied before the option is made.
QStyleOptionViewItem option(int width, int height, QStyle::State extra = {}) {
  QStyleOptionViewItem o;
  o.rect = QRect(X, Y, width, height);
  o.palette = QApplication::palette();
  o.fontMetrics = QFontMetrics(QApplication::font());
  o.state = QStyle::State_Enabled | extra;
  return o;
}

// The font reaches the delegate through the painter, as a view would pass it; the option carries
// only the metrics of the application font.
QImage paint(const QStyledItemDelegate& d, const QStyleOptionViewItem& o, const QModelIndex& index,
             const QFont& font = QApplication::font()) {
  // QRect::right() is the last column inside the item, so a 200 px tile at 10 ends at 209 and the
  // image is 229 wide. That leaves 19 white columns on the right, and as many rows below, where
  // spilled paint would show.
  QImage img(o.rect.right() + 20, o.rect.bottom() + 20, QImage::Format_RGB32);
  img.fill(kWhite);
  QPainter p(&img);
  p.setFont(font);
  d.paint(&p, o, index);
  return img;
}

// The text as the delegate should draw it, alone on a white image of the same size.
QImage reference(const QSize& size, const QRect& box, const QFont& font, QColor pen, int flags, const QString& text) {
  // Same size, format and background as paint() uses, so text drawn at the same place has the same
  // smoothed edges and crops can be compared pixel by pixel.
  QImage img(size, QImage::Format_RGB32);
  img.fill(kWhite);
  QPainter p(&img);
  p.setFont(font);
  p.setPen(pen);
  p.drawText(box, flags, text);
  return img;
}

QFont sized(QFont f, int points) {
  f.setPointSize(points);
  return f;
}

// Both edges are inclusive, matching QRect::right() and bottom(). The rectangle has to lie within
// the image, since a pixel outside it has no valid colour and counts as not white.
bool blank(const QImage& img, const QRect& r) {
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (img.pixelColor(x, y) != kWhite) return false;
  return true;
}

// The model as a view sees it, noting the roles read through it.
class RolesRead : public QIdentityProxyModel {
 public:
  // Painting has to use an index of this proxy; an index of the source model would read past it
  // and leave `roles` empty.
  explicit RolesRead(QAbstractItemModel& source) { setSourceModel(&source); }
  QVariant data(const QModelIndex& index, int role) const override {
    roles.insert(role);
    return QIdentityProxyModel::data(index, role);
  }
  // Mutable because data() is const and yet has to note the role.
  mutable QSet<int> roles;
};

// Exact equality: one smoothed or blended pixel at the edge of the rectangle is enough to fail,
// which is what pins a picture's size and place.
bool filledWith(const QImage& img, const QRect& r, QColor c) {
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (img.pixelColor(x, y) != c) return false;
  return true;
}

}  // namespace

// One model and one pair of delegates serve the whole run. A test first replaces the rows through
// only() or setGroups(), then paints the index it got, so no test depends on rows left by the one
// before.
class BookDelegatesTest : public QObject {
  Q_OBJECT

  BookModel model;
  // Neither delegate has a parent, since they are members and go with the test object.
  TileDelegate tile{nullptr};
  ListDelegate list{nullptr};

  // Makes the book the model's single row and returns its index, to be used before the rows are
  // replaced again.
  QModelIndex only(const BookItem& b) {
    model.setBooks({b});
    return model.index(0);
  }

 private slots:
  void sizeHints() {
    // The tile's size ignores the option's rectangle, while a list row takes its width from it and
    // fixes the height. The invalid index shows that neither needs a book for it.
    QCOMPARE(tile.sizeHint(option(50, 50), QModelIndex()), QSize(200, 300));
    QCOMPARE(list.sizeHint(option(733, 50), QModelIndex()), QSize(733, 196));
  }

  void tileWithoutCoverShowsTheShadedBoxAndAsksForTheCover() {
    const QModelIndex index = only(book("Lathe"));
    // Set up before painting, because it is the painting that asks for the cover.
    QSignalSpy asked(&model, &BookModel::coverNeeded);
    const QImage img = paint(tile, option(200, 300), index);
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked[0][0].toString(), QStringLiteral("/lib/Lathe"));
    // The box is 187x240 at (6, 4), so it covers columns 6 to 192 and rows 4 to 243. The two bands
    // checked are its first and last 20 rows, clear of the text in the middle; the strips after
    // them lie just outside its four edges.
    QVERIFY(filledWith(img, QRect(X + 6, Y + 4, 187, 20), kShade));
    QVERIFY(filledWith(img, QRect(X + 6, Y + 224, 187, 20), kShade));
    QVERIFY(blank(img, QRect(X + 5, Y, 1, 246)));
    QVERIFY(blank(img, QRect(X + 193, Y, 1, 246)));
    QVERIFY(blank(img, QRect(X, Y + 3, 200, 1)));
    QVERIFY(blank(img, QRect(X, Y + 244, 200, 2)));
    // "No cover" in gray, centred in the box.
    QImage shaded(img.size(), QImage::Format_RGB32);
    // reference() draws on white, but this text is blended with the shade beneath it, so the
    // expected image repeats the fill first and the text after.
    shaded.fill(kWhite);
    {
      QPainter p(&shaded);
      p.fillRect(QRect(X + 6, Y + 4, 187, 240), QColor(0, 0, 0, 20));
      p.setPen(Qt::gray);
      p.drawText(QRect(X + 6, Y + 4, 187, 240), Qt::AlignCenter, "No cover");
    }
    QCOMPARE(img.copy(QRect(X + 6, Y + 4, 187, 240)), shaded.copy(QRect(X + 6, Y + 4, 187, 240)));
    // Guards the comparison above, which would also pass if neither image had any text. The box's
    // middle is at row 124, inside this band.
    QVERIFY(!filledWith(img, QRect(X + 6, Y + 100, 187, 40), kShade));

    // The cover arrives: the model reports it changed and the tile shows it.
    QSignalSpy changed(&model, &BookModel::dataChanged);
    // The cover is matched to its row by path, and the index taken before it arrived is still good
    // for painting afterwards.
    model.applyCovers({{"/lib/Lathe", coverImage(Qt::red, 187, 240)}});
    QCOMPARE(changed.size(), 1);
    const QImage after = paint(tile, option(200, 300), index);
    QCOMPARE(after.pixelColor(X + 100, Y + 120), QColor(Qt::red));
  }

  // The expected places are the box's whole-number centre, (99, 123), less half the fitted size. A
  // 240 high cover starts at 123 - 120 = 3, one row above the box. 400x200 becomes 187 x 93 and
  // starts at 123 - 46 = 77; 100x400 becomes 60 x 240 and starts at column 99 - 30 = 69. For 50x64
  // the width is 240 * 50 / 64 = 187, rounded down.
  void tileFitsTheCoverIntoItsBox_data() {
    QTest::addColumn<QSize>("cover");
    QTest::addColumn<QRect>("drawn");  // relative to the item
    QTest::newRow("exact 187x240 starts one pixel up") << QSize(187, 240) << QRect(6, 3, 187, 240);
    QTest::newRow("landscape fitted to the width") << QSize(400, 200) << QRect(6, 77, 187, 93);
    QTest::newRow("small one scaled up") << QSize(50, 64) << QRect(6, 3, 187, 240);
    QTest::newRow("narrow one centred") << QSize(100, 400) << QRect(69, 3, 60, 240);
  }
  void tileFitsTheCoverIntoItsBox() {
    QFETCH(QSize, cover);
    QFETCH(QRect, drawn);
    const QModelIndex index = only(book("Fit"));
    model.applyCovers({{"/lib/Fit", coverImage(Qt::blue, cover.width(), cover.height())}});
    const QImage img = paint(tile, option(200, 300), index);
    const QRect r = drawn.translated(X, Y);
    QVERIFY(filledWith(img, r, QColor(Qt::blue)));
    // Around it: the shaded box, or white above the box for the exact cover's first row.
    const QColor left = img.pixelColor(r.left() - 1, r.center().y()), right = img.pixelColor(r.right() + 1, r.center().y());
    // One pixel beyond each side must be free of blue, so the picture is no larger than expected,
    // just as the fill above shows it is no smaller.
    QVERIFY(left != QColor(Qt::blue) && right != QColor(Qt::blue));
    const QColor above = img.pixelColor(r.center().x(), r.top() - 1), below = img.pixelColor(r.center().x(), r.bottom() + 1);
    QVERIFY(above != QColor(Qt::blue) && below != QColor(Qt::blue));
    // Row 76 above the landscape cover is still inside the box. A full-height cover starts at row
    // 3, so the row above it lies outside and is not shaded.
    if (r.height() < 240) QCOMPARE(above, kShade);
  }

  void tileOfATagRowShowsTheTagPicture() {
    model.setGroups(QList<TagGroupItem>{{3, "Espionage", "12 books"}});
    QSignalSpy asked(&model, &BookModel::coverNeeded);
    // Put between the model and the delegate to see which roles painting reads.
    RolesRead read(model);
    const QImage img = paint(tile, option(200, 300), read.index(0, 0));
    QCOMPARE(asked.size(), 0);
    // Without this, the next check would also pass if the reads had bypassed the proxy.
    QVERIFY(read.roles.contains(BookModel::IsGroupRole));  // the delegate reads through it
    QVERIFY(!read.roles.contains(BookModel::CoverRole));  // the cover role is never read for a tag
    // No shaded box: the tag's transparent corners leave the background white.
    QCOMPARE(img.pixelColor(X + 6, Y + 4), kWhite);
    QCOMPARE(img.pixelColor(X + 192, Y + 243), kWhite);
    // The tan card is drawn around the middle of the box.
    const QColor middle = img.pixelColor(X + 110, Y + 118);
    // Tests the hue and not an exact colour: white, gray or the shade have equal red and blue and
    // would fail.
    QVERIFY2(middle.red() > middle.blue() + 40, qPrintable(middle.name()));
    const QFont f = QApplication::font();
    const QImage title = reference(img.size(), QRect(X, Y + 246, 200, 34), sized(f, 9), QApplication::palette().color(QPalette::Text),
                                   Qt::AlignHCenter | Qt::TextWordWrap, "Espionage");
    QCOMPARE(img.copy(QRect(X, Y + 246, 200, 34)), title.copy(QRect(X, Y + 246, 200, 34)));
    const QImage count =
        reference(img.size(), QRect(X, Y + 282, 200, 16), sized(f, 8), Qt::gray, Qt::AlignHCenter, "12 books");
    QCOMPARE(img.copy(QRect(X, Y + 282, 200, 16)), count.copy(QRect(X, Y + 282, 200, 16)));
  }

  void tileTextLines_data() {
    QTest::addColumn<QString>("series");
    QTest::addColumn<double>("index");
    QTest::addColumn<QString>("title");
    // The number is added only for a series that is not blank and an index other than 0, and a
    // whole index is written without decimals: 3.0 gives "#3".
    QTest::newRow("in a series") << "Earthsea" << 3.0 << "A Wizard #3";
    QTest::newRow("index 0") << "Earthsea" << 0.0 << "A Wizard";
    QTest::newRow("blank series") << "  " << 2.0 << "A Wizard";
  }
  void tileTextLines() {
    QFETCH(QString, series);
    QFETCH(double, index);
    QFETCH(QString, title);
    BookItem b = book("A Wizard", "An author whose name is far too long to fit under one tile at all");
    b.series = series;
    b.seriesIndex = index;
    const QImage img = paint(tile, option(200, 300), only(b));
    const QFont f = QApplication::font();
    const QRect titleBox(X, Y + 246, 200, 34), authorBox(X, Y + 282, 200, 16);
    QCOMPARE(img.copy(titleBox), reference(img.size(), titleBox, sized(f, 9), QApplication::palette().color(QPalette::Text),
                                           Qt::AlignHCenter | Qt::TextWordWrap, title)
                                     .copy(titleBox));
    // Elided to 196 px as measured in the view's font, drawn at 8 pt.
    const QString elided = option(200, 300).fontMetrics.elidedText(b.author, Qt::ElideRight, 196);
    // Makes sure the name really was too long; if it fitted, the comparison below would say
    // nothing about the cut.
    QVERIFY(elided.endsWith(QChar(0x2026)));
    QCOMPARE(img.copy(authorBox),
             reference(img.size(), authorBox, sized(f, 8), Qt::gray, Qt::AlignHCenter, elided).copy(authorBox));
  }

  void longTileTitleWrapsAndIsCutAtItsBox() {
    const QString longTitle = "The Left Hand of Darkness and Other Stories Told on Winter Nights by the Fire";
    const QImage img = paint(tile, option(200, 300), only(book(longTitle, "")));
    QVERIFY(!blank(img, QRect(X, Y + 246, 200, 12)));
    QVERIFY(!blank(img, QRect(X, Y + 262, 200, 14)));  // the second line
    // The title box ends at row 279 and the author's starts at 282, so the two rows between them
    // have to stay white however long the title is.
    QVERIFY(blank(img, QRect(X, Y + 280, 200, 2)));   // nothing spills below the box
    // These are the 19 columns paint() leaves to the right of the tile.
    QVERIFY(blank(img, QRect(X + 200, Y, 19, 300)));
  }

  void selectionLooksTheSameAndHoverFillsTheItem() {
    const QModelIndex index = only(book("Same"));
    const QImage plain = paint(tile, option(200, 300), index);
    QCOMPARE(paint(tile, option(200, 300, QStyle::State_Selected), index), plain);
    QCOMPARE(paint(list, option(600, 196, QStyle::State_Selected), index), paint(list, option(600, 196), index));
    const QColor hover = QApplication::palette().color(QPalette::AlternateBase);
    // Both samples sit near a corner, away from picture and text, so they show the hover colour
    // itself.
    QCOMPARE(paint(tile, option(200, 300, QStyle::State_MouseOver), index).pixelColor(X + 1, Y + 1), hover);
    QCOMPARE(paint(list, option(600, 196, QStyle::State_MouseOver), index).pixelColor(X + 590, Y + 190), hover);
  }

  // The current item of a view with the keyboard focus: drawn as before, then framed as the
  // style frames a focused item, in the colours of the theme's palette.
  void theCurrentItemIsFramedAsTheStyleFramesAFocusedItem_data() {
    QTest::addColumn<int>("theme");
    QTest::addColumn<bool>("isTile");
    for (const int theme : {kThemeLight, kThemeDark})
      for (const bool isTile : {true, false})
        QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(theme == kThemeDark ? "dark" : "light",
                                                              isTile ? "tile" : "row")))
            << theme << isTile;
  }
  void theCurrentItemIsFramedAsTheStyleFramesAFocusedItem() {
    QFETCH(int, theme);
    QFETCH(bool, isTile);
    // Applied before option() copies the palette; the other way round, the dark rows would be
    // painted in light colours.
    applyTheme(theme);
    const QStyledItemDelegate& delegate = isTile ? static_cast<const QStyledItemDelegate&>(tile) : list;
    const QStyleOptionViewItem plain = isTile ? option(200, 300) : option(600, 196);
    QStyleOptionViewItem current = plain;
    current.state |= QStyle::State_HasFocus;
    const QModelIndex index = only(book("Current"));
    // The expected image starts as the plain painting and gets the frame on top, so the frame has
    // to be drawn last and change nothing else.
    QImage framed = paint(delegate, plain, index);
    {
      QPainter p(&framed);
      QStyleOptionFocusRect frame;
      // Copies the part common to both option types, such as the rectangle, palette and state.
      frame.QStyleOption::operator=(current);
      // Some styles draw no focus frame unless State_KeyboardFocusChange is set.
      frame.state |= QStyle::State_KeyboardFocusChange | QStyle::State_Item;
      frame.backgroundColor = current.palette.color(QPalette::Base);
      QApplication::style()->drawPrimitive(QStyle::PE_FrameFocusRect, &frame, &p);
    }
    const QImage shown = paint(delegate, current, index);
    // A style that drew nothing would make the comparison below pass without any frame, so the two
    // paintings must differ first.
    QVERIFY(shown != paint(delegate, plain, index));
    QCOMPARE(shown, framed);
    // The application palette is shared, and the tests that follow read it too.
    applyTheme(kThemeLight);
  }

  // The picture's place is 180 px wide and starts at column 8. A 140 px picture is centred at 8 +
  // (180 - 140) / 2 = 28; a 200 px one is squeezed to 180 with its height kept, not cropped.
  // 280x360 comes down to 140x180 and so lands like the first.
  void listPictureIsCentredAndSqueezed_data() {
    QTest::addColumn<QSize>("cover");  // as fetched; the model scales it to 180 high
    QTest::addColumn<QRect>("drawn");
    QTest::newRow("portrait") << QSize(140, 180) << QRect(28, 8, 140, 180);
    QTest::newRow("wide one squeezed") << QSize(200, 180) << QRect(8, 8, 180, 180);
    QTest::newRow("taller fetch scaled by the model") << QSize(280, 360) << QRect(28, 8, 140, 180);
  }
  void listPictureIsCentredAndSqueezed() {
    QFETCH(QSize, cover);
    QFETCH(QRect, drawn);
    const QModelIndex index = only(book("Row"));
    model.applyCovers({{"/lib/Row", coverImage(Qt::green, cover.width(), cover.height())}});
    const QImage img = paint(list, option(600, 196), index);
    const QRect r = drawn.translated(X, Y);
    QVERIFY(filledWith(img, r, QColor(Qt::green)));
    // A list row has no shaded box, so the pixels next to the picture are plain white on all four
    // sides.
    QVERIFY(blank(img, QRect(r.left() - 1, r.top(), 1, r.height())));
    QVERIFY(blank(img, QRect(r.right() + 1, r.top(), 1, r.height())));
    QVERIFY(blank(img, QRect(r.left(), r.top() - 1, r.width(), 1)));
    QVERIFY(blank(img, QRect(r.left(), r.bottom() + 1, r.width(), 1)));
  }

  void listRowWithoutPictureDrawsNothingThere() {
    const QImage img = paint(list, option(600, 196), only(book("Bare")));
    // Columns 0 to 195 lie before the text; unlike the tile, the row shows neither a shade nor "No
    // cover" there.
    QVERIFY(blank(img, QRect(X, Y, 196, 196)));
  }

  void listTextLines_data() {
    QTest::addColumn<QString>("tags");
    QTest::addColumn<QString>("series");
    QTest::addColumn<QString>("added");
    QTest::addColumn<QString>("dateLine");  // empty: no date line
    // The date may be followed by a "T" or a space; only the day is shown. Text that is no date
    // gives no line.
    QTest::newRow("all lines") << "Fantasy, Classics" << "Earthsea" << "2024-03-05T12:34:56+00:00" << "Added 2024-03-05";
    QTest::newRow("no tags leaves a gap") << "" << "Earthsea" << "2024-03-05 12:34:56+00:00" << "Added 2024-03-05";
    QTest::newRow("no series, no date") << "Fantasy" << "" << "" << "";
    QTest::newRow("not a date") << "" << "" << "last Tuesday" << "";
  }
  void listTextLines() {
    QFETCH(QString, tags);
    QFETCH(QString, series);
    QFETCH(QString, added);
    QFETCH(QString, dateLine);
    BookItem b = book("The Tombs of Atuan and a title long enough to need eliding in a narrow row");
    b.tags = tags;
    b.series = series;
    b.seriesIndex = 2;
    b.timestamp = added;
    const QImage img = paint(list, option(420, 196), only(b));
    // The text starts at column 196 and stops 9 px before the right edge: 420 - 196 - 9 = 215.
    const int width = 420 - 205;
    QFont titleFont = QApplication::font();
    titleFont.setWeight(QFont::DemiBold);
    // Derived from the title font, so it stays demi-bold. It is one point smaller but never below
    // 8: 10 gives 9, and 8 stays 8.
    const QFont lineFont = sized(titleFont, qMax(8, titleFont.pointSize() - 1));
    const int flags = Qt::AlignLeft | Qt::AlignVCenter;
    // A failing QCOMPARE returns from the lambda alone, so the remaining lines are still checked
    // and reported.
    const auto check = [&](int top, int height, const QFont& font, QColor pen, const QString& text) {
      const QRect box(X + 196, Y + top, width, height);
      // Measured in the font the line is drawn in, unlike the tile's author line, which is
      // measured in the view's font.
      const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, width);
      QCOMPARE(img.copy(box), reference(img.size(), box, font, pen, flags, shown).copy(box));
    };
    const QString title = series.isEmpty() ? b.title : b.title + " #2";
    check(78, 22, titleFont, QApplication::palette().color(QPalette::Text), title);
    check(100, 18, lineFont, Qt::gray, b.author);
    // For a book without tags the expected band is empty, and the series is still looked for at
    // 140: lines keep their places and do not move up.
    check(122, 18, lineFont, Qt::gray, tags);
    check(140, 18, lineFont, Qt::gray, series);
    check(158, 18, lineFont, Qt::gray, dateLine);
    // What is left of the text column has to be white: the 20 rows below the date line, the 9 px
    // at the right edge and the 78 rows above the title.
    QVERIFY(blank(img, QRect(X + 196, Y + 176, width, 20)));
    QVERIFY(blank(img, QRect(X + 420 - 9, Y, 9, 196)));
    QVERIFY(blank(img, QRect(X + 196, Y, width, 78)));
  }

  void listSecondFontIsAtLeast8PointForAPixelSizedViewFont() {
    QFont pixelFont = QApplication::font();
    pixelFont.setPixelSize(15);
    // A font sized in pixels reports -1 as its point size, so one less would be -2; the floor of 8
    // is what makes the second font usable.
    QCOMPARE(pixelFont.pointSize(), -1);
    const QImage img = paint(list, option(600, 196), only(book("Pixels")), pixelFont);
    QFont lineFont = pixelFont;
    lineFont.setWeight(QFont::DemiBold);
    // Setting a point size replaces the pixel size, so this reference no longer depends on the 15
    // px.
    lineFont.setPointSize(8);
    const QRect box(X + 196, Y + 100, 600 - 205, 18);
    QCOMPARE(img.copy(box), reference(img.size(), box, lineFont, Qt::gray, Qt::AlignLeft | Qt::AlignVCenter, "Ursula K. Le Guin")
                                .copy(box));
  }

  void listTagRowShowsTheTagPicture() {
    model.setGroups(QList<TagGroupItem>{{3, "Espionage", "12 books"}});
    const QImage img = paint(list, option(600, 196), model.index(0));
    const QColor middle = img.pixelColor(X + 8 + 96, Y + 98);
    QVERIFY2(middle.red() > middle.blue() + 40, qPrintable(middle.name()));
    // The tag picture keeps the same 8 px left margin as a cover.
    QVERIFY(blank(img, QRect(X, Y, 8, 196)));
  }

  void tagIconIgnoresAnEmptyAreaOrPainter() {
    // Has to return before touching the painter, or this line would crash the test.
    drawTagIcon(nullptr, QRectF(0, 0, 10, 10));
    QImage img(20, 20, QImage::Format_RGB32);
    img.fill(kWhite);
    QPainter p(&img);
    // Zero width and then negative height: either one alone makes the area empty, and nothing may
    // be drawn.
    drawTagIcon(&p, QRectF(0, 0, 0, 10));
    drawTagIcon(&p, QRectF(0, 0, 10, -1));
    // Painting is finished before the image's pixels are read.
    p.end();
    QVERIFY(blank(img, img.rect()));
  }
};

// Creates the QApplication whose fonts, palette and style the tests above read.
QTEST_MAIN(BookDelegatesTest)
#include "book_delegates_test.moc"
