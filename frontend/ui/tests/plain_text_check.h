// Test support: texts from a library or a device (titles, authors, paths, the core's messages)
// must reach the screen as they are, never taken for markup. Walks every label and tool tip of
// a window and reports each place where such a text is not shown plain and whole.
#pragma once

#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QSet>
#include <QStringList>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

// What a tool tip shows: Qt renders any tip that looks like markup as rich text.
inline QString shownToolTip(const QString& tip) {
  if (!Qt::mightBeRichText(tip)) return tip;
  QTextDocument doc;
  doc.setHtml(tip);
  return doc.toPlainText();
}

// The tool tip `w` shows while the pointer rests on it, as shown; empty when it shows none.
inline QString shownToolTipOf(QWidget* w) {
  const QPoint at = w->rect().center();
  QHelpEvent event(QEvent::ToolTip, at, w->mapToGlobal(at));
  QApplication::sendEvent(w, &event);
  const QString tip = QToolTip::isVisible() ? shownToolTip(QToolTip::text()) : QString();
  QToolTip::hideText();
  return tip;
}

struct PlainTextWalk {
  QStringList faults;  // "label title: rich text", "tool tip of status: shows ..."
  QSet<QString> seen;  // the outside texts found whole in a label or a tool tip
};

// Every label of `window` holding one of `texts` must be plain text; every tool tip that holds
// one of them must show it whole.
inline PlainTextWalk walkPlainTexts(const QWidget* window, const QStringList& texts) {
  PlainTextWalk walk;
  QList<const QWidget*> widgets{window};
  for (const QWidget* w : window->findChildren<QWidget*>()) widgets.append(w);
  for (const QWidget* w : widgets) {
    const QString name =
        w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
    const auto* label = qobject_cast<const QLabel*>(w);
    const QString tip = shownToolTip(w->toolTip());
    for (const QString& text : texts) {
      if (label && label->text().contains(text)) {
        if (label->textFormat() == Qt::PlainText)
          walk.seen.insert(text);
        else
          walk.faults.append(QStringLiteral("label %1 may take \"%2\" for markup").arg(name, text));
      }
      if (tip.contains(text)) {
        walk.seen.insert(text);
      } else if (w->toolTip().contains(text)) {
        walk.faults.append(QStringLiteral("tool tip of %1 shows \"%2\" for \"%3\"").arg(name, tip, text));
      }
    }
  }
  return walk;
}
