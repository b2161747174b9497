// Test support: a widget's picture in build/screenshots/, for a person to look at.
#pragma once

#include <QDir>
#include <QWidget>

inline void saveScreenshot(QWidget* widget, const char* name) {
  QDir().mkpath(QStringLiteral(SHELVIX_SCREENSHOT_DIR));
  widget->grab().save(QStringLiteral(SHELVIX_SCREENSHOT_DIR "/%1.png").arg(QLatin1String(name)));
}
