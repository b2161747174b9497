#include "theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace {

QPalette darkPalette() {
  const QColor window(30, 30, 30), accent(42, 130, 218);
  // Roles outside this list keep the starting palette's colours.
  QPalette p;
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, Qt::white);
  p.setColor(QPalette::Base, QColor(18, 18, 18));
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::Text, Qt::white);
  p.setColor(QPalette::Button, QColor(45, 45, 45));
  p.setColor(QPalette::ButtonText, Qt::white);
  p.setColor(QPalette::BrightText, Qt::red);
  p.setColor(QPalette::Link, accent);
  p.setColor(QPalette::Highlight, accent);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
  p.setColor(QPalette::Accent, accent);
#endif
  // A disabled widget must not look like an enabled one: grey text, and fields sunk into the window.
  const QColor disabledText(127, 127, 127);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText})
    p.setColor(QPalette::Disabled, role, disabledText);
  p.setColor(QPalette::Disabled, QPalette::Base, window);
  return p;
}

// Qt 6.4 has no colour-scheme hint: an application palette that sets no role resolves wholly
// to the platform's palette, whose window colour tells a dark desktop from a light one. This
// drops the palette installed before; the caller installs its own next.
bool platformPrefersDark() {
  QPalette none;
  none.setResolveMask(0);
  QApplication::setPalette(none);
  return QApplication::palette().color(QPalette::Active, QPalette::Window).lightness() < 128;
}

}  // namespace

void applyTheme(int preference) {
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
  const int resolved = preference == kThemeSystem ? (platformPrefersDark() ? kThemeDark : kThemeLight) : preference;
  if (resolved == kThemeDark)
    QApplication::setPalette(darkPalette());
  else
    QApplication::setPalette(QApplication::style()->standardPalette());
}
