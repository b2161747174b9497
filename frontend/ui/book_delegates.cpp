/*
 * Paints the items of the library's grid and list views from the model's roles, at fixed offsets
 * from each item's top left corner. Both paint methods take the same path: hover fill, picture or
 * tag icon, text lines, then the focus frame on top. They save the painter first and restore it
 * last, because pens and fonts set for one item would otherwise leak into the next. Row heights
 * and tile sizes are constants that the offsets in the paint methods depend on, so the two must
 * change together.
 */
#include "book_delegates.h"

#include <QApplication>
#include <QDate>
#include <QPainter>
#include <QPixmap>

#include "book_model.h"
#include "reply_rows.h"

namespace {

// The tile's height is shared out by hand: the cover takes 4 to 244, the title 246 to 280 and the
// author 282 to 298, out of 300.
constexpr int kTileWidth = 200, kTileHeight = 300;
constexpr int kCoverWidth = 187, kCoverHeight = 240;
// A full-size picture leaves 8 pixels above and below it in the row: (196 - 180) / 2.
constexpr int kRowHeight = 196, kRowPicture = 180;
const QColor kCoverShade(0, 0, 0, 20);

// Loaded once and kept for the life of the process; never destroyed, so no pixmap outlives
// the application object at exit.
const QPixmap& tagPixmap() {
  // A picture that fails to load is kept as a null pixmap and not tried again; drawTagIcon() tests
  // for that.
  static const QPixmap* pixmap = new QPixmap(QString::fromLatin1(kTagPictureResource));
  return *pixmap;
}

void hoverFill(QPainter* painter, const QStyleOptionViewItem& option) {
  if (option.state & QStyle::State_MouseOver) painter->fillRect(option.rect, option.palette.brush(QPalette::AlternateBase));
}

// The current item of a view with the keyboard focus, framed last, as the view's style frames a
// focused item; selection stays undrawn.
void focusFrame(QPainter* painter, const QStyleOptionViewItem& option) {
  if (!(option.state & QStyle::State_HasFocus)) return;
  QStyleOptionFocusRect frame;
  // The qualified call copies just the part both option types share, such as rectangle, state and
  // palette; the frame keeps its own type and version, which styles check before casting.
  frame.QStyleOption::operator=(option);
  // Some styles leave the frame out unless the focus came from the keyboard, so an item focused by
  // a click would show none.
  frame.state |= QStyle::State_KeyboardFocusChange | QStyle::State_Item;
  frame.backgroundColor = option.palette.color(QPalette::Base);
  // An option without a widget falls back to the application's style.
  const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
  style->drawPrimitive(QStyle::PE_FrameFocusRect, &frame, painter, option.widget);
}

QString titleLine(const QModelIndex& index) {
  return displayTitle(index.data(BookModel::TitleRole).toString(), index.data(BookModel::SeriesRole).toString(),
                      index.data(BookModel::SeriesIndexRole).toDouble());
}

bool isTagRow(const QModelIndex& index) { return index.data(BookModel::IsGroupRole).toBool(); }

// Works on a copy, so the caller's font stays as it was and can serve for several sizes.
QFont withPointSize(QFont font, int points) {
  font.setPointSize(points);
  return font;
}

}  // namespace

void drawTagIcon(QPainter* painter, const QRectF& area) {
  if (!painter || area.width() <= 0 || area.height() <= 0) return;
  const QPixmap& pixmap = tagPixmap();
  if (pixmap.isNull()) return;
  painter->save();
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  // Takes the largest size that fits and keeps the proportions: a square picture in the tile's 187
  // by 240 cover area becomes 187 by 187 and starts 26.5 below the top.
  const QSizeF size = QSizeF(pixmap.size()).scaled(QSizeF(qRound(area.width()), qRound(area.height())), Qt::KeepAspectRatio);
  const QSizeF target(qRound(size.width()), qRound(size.height()));
  const QRectF rect(area.x() + area.width() * 0.5 - target.width() * 0.5,
                    area.y() + area.height() * 0.5 - target.height() * 0.5, target.width(), target.height());
  painter->drawPixmap(rect, pixmap, QRectF(pixmap.rect()));
  painter->restore();
}

TileDelegate::TileDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

void TileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  painter->save();
  hoverFill(painter, option);
  const int x = option.rect.x(), y = option.rect.y();
  const QRect coverArea(x + 6, y + 4, kCoverWidth, kCoverHeight);

  if (isTagRow(index)) {
    drawTagIcon(painter, QRectF(coverArea));
  } else {
    const QPixmap cover = index.data(BookModel::CoverRole).value<QPixmap>();
    painter->fillRect(coverArea, kCoverShade);
    if (cover.isNull()) {
      painter->setPen(Qt::gray);
      painter->drawText(coverArea, Qt::AlignCenter, tr("No cover"));
    } else {
      // Small covers are enlarged too: 100 by 150 becomes 160 by 240, with the shade showing at
      // both sides.
      const QSize target = cover.size().scaled(kCoverWidth, kCoverHeight, Qt::KeepAspectRatio);
      const QPoint centre = coverArea.center();  // integer halves, as QRect::center() truncates
      painter->drawPixmap(QRect(QPoint(centre.x() - target.width() / 2, centre.y() - target.height() / 2), target), cover);
    }
  }

  const QFont base = painter->font();
  painter->setPen(option.palette.color(QPalette::Text));
  painter->setFont(withPointSize(base, 9));
  // The title wraps within 34 pixels; lines beyond that are clipped, not elided.
  painter->drawText(QRect(x, y + 246, kTileWidth, 34), Qt::AlignHCenter | Qt::TextWordWrap, titleLine(index));

  painter->setPen(Qt::gray);
  painter->setFont(withPointSize(base, 8));
  const QString author = option.fontMetrics.elidedText(index.data(BookModel::AuthorRole).toString(), Qt::ElideRight, 196);
  painter->drawText(QRect(x, y + 282, kTileWidth, 16), Qt::AlignHCenter, author);
  focusFrame(painter, option);
  painter->restore();
}

QSize TileDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return {kTileWidth, kTileHeight};
}

ListDelegate::ListDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

void ListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  painter->save();
  hoverFill(painter, option);
  const int x = option.rect.x(), y = option.rect.y();
  // The text starts after an 8 pixel margin, the 180 pixel picture box and 8 more, and ends 9
  // before the right edge: a row 600 wide leaves 395 for text.
  const int left = x + 196, width = option.rect.width() - 205;

  if (isTagRow(index)) {
    drawTagIcon(painter, QRectF(x + 8, y, kRowPicture, kRowHeight));
  } else {
    const QPixmap picture = index.data(Qt::DecorationRole).value<QPixmap>();
    if (!picture.isNull()) {
      // Larger pictures are squeezed into the box, not fitted.
      const int w = qMin(picture.width(), kRowPicture), h = qMin(picture.height(), kRowPicture);
      // Smaller pictures keep their size and are centred: one of 120 by 180 is drawn 38 from the
      // left and 8 from the top. One of 300 by 400 becomes 180 by 180.
      painter->drawPixmap(QRect(x + 8 + (kRowPicture - w) / 2, y + (kRowHeight - h) / 2, w, h), picture);
    }
  }

  const Qt::Alignment flags = Qt::AlignLeft | Qt::AlignVCenter;
  QFont titleFont = painter->font();
  titleFont.setWeight(QFont::DemiBold);
  painter->setFont(titleFont);
  painter->setPen(option.palette.color(QPalette::Text));
  painter->drawText(QRect(left, y + 78, width, 22), flags,
                    QFontMetrics(titleFont).elidedText(titleLine(index), Qt::ElideRight, width));

  // One point below the title's size but at least 8. A font set in pixels reports -1 points and so
  // also gets 8.
  const QFont lineFont = withPointSize(painter->font(), qMax(8, painter->font().pointSize() - 1));
  const QFontMetrics metrics(lineFont);
  painter->setFont(lineFont);
  painter->setPen(Qt::gray);
  const auto line = [&](int top, const QString& text) {
    painter->drawText(QRect(left, y + top, width, 18), flags, metrics.elidedText(text, Qt::ElideRight, width));
  };
  // Each line has a fixed place, so a book without tags leaves a gap there and its series does not
  // move up.
  line(100, index.data(BookModel::AuthorRole).toString());
  if (const QString tags = index.data(BookModel::TagsRole).toString(); !tags.isEmpty()) line(122, tags);
  if (const QString series = index.data(BookModel::SeriesRole).toString(); !series.isEmpty()) line(140, series);
  // Only the leading yyyy-MM-dd part is parsed, so a time after it does no harm; text that is no
  // date gives no line.
  const QDate added = QDate::fromString(index.data(BookModel::TimestampRole).toString().left(10), Qt::ISODate);
  if (added.isValid()) line(158, tr("Added ") + added.toString(Qt::ISODate));
  focusFrame(painter, option);
  painter->restore();
}

QSize ListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  return {option.rect.width(), kRowHeight};
}
