// A one-line status text that never widens its window: cut with an ellipsis where it does not
// fit, with the whole text in its tool tip then. Always plain text, since it shows titles and
// the core's messages.
#pragma once

#include <QLabel>

class StatusLabel : public QLabel {
 public:
  explicit StatusLabel(QWidget* parent);

  // What the label shows at its present width.
  QString shownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
};
