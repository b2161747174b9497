/*
 * Paints the label's text cut to the width the layout gives it, and offers the whole text as a
 * tool tip while it is cut. Painting and the tool tip both ask shownText(), so they agree on
 * whether anything is missing.
 */
#include "status_label.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QToolTip>

#include "plain_message.h"

StatusLabel::StatusLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  // The layout gives the width; the text is cut to it rather than the window widened to the text.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// The margin comes off both sides, as in the rectangle paintEvent() draws into.
QString StatusLabel::shownText() const {
  const int m = margin();
  return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width() - 2 * m);
}

void StatusLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawFrame(&painter);
  const int m = margin();
  QStyleOption option;
  option.initFrom(this);
  style()->drawItemText(&painter, contentsRect().adjusted(m, m, -m, -m),
                        int(QStyle::visualAlignment(layoutDirection(), alignment())), option.palette, isEnabled(),
                        shownText(), foregroundRole());
}

bool StatusLabel::event(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QLabel::event(event);
  if (shownText() != text())
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), plainToolTip(text()), this);
  else
    QToolTip::hideText();
  // Handled either way, so QLabel's own tool tip code never runs.
  return true;
}
