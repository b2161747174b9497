// The painters of the two library views: cover tiles for the grid and rows for the list. They
// read the model's roles and paint, nothing else: no state, no input, no store calls. A
// missing cover is asked for by the model itself when its role is read. The current item of a
// focused view is framed as the style frames a focused item; a selection looks like no selection.
#pragma once

#include <QRectF>
#include <QStyledItemDelegate>

class QPainter;

inline constexpr auto kTagPictureResource = ":/shelvix/tag.png";

// The built-in tag picture, fitted and centred into the area; nothing when it is missing.
void drawTagIcon(QPainter* painter, const QRectF& area);

class TileDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  explicit TileDelegate(QObject* parent);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class ListDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  explicit ListDelegate(QObject* parent);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
