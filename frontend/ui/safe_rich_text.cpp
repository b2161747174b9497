#include "safe_rich_text.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>

namespace {

// Parses without ever loading a resource: images, style sheets and the like stay unloaded.
class NoResourceDocument : public QTextDocument {
 protected:
  QVariant loadResource(int, const QUrl&) override { return {}; }
};

}  // namespace

QString inertHtml(const QString& html) {
  NoResourceDocument doc;
  doc.setHtml(html);
  struct Span {
    int position, length;
    QTextCharFormat format;
  };
  // First find every image and link, then change them from the end, so that no removal moves
  // a span still to be visited.
  QList<Span> spans;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      const QTextCharFormat format = f.charFormat();
      if (format.isImageFormat())
        spans.append({f.position(), f.length(), format});
      else if (format.isAnchor() || !format.anchorHref().isEmpty() || !format.anchorNames().isEmpty())
        spans.append({f.position(), f.length(), format});
    }
  }
  QTextCursor cursor(&doc);
  for (auto span = spans.crbegin(); span != spans.crend(); ++span) {
    cursor.setPosition(span->position);
    cursor.setPosition(span->position + span->length, QTextCursor::KeepAnchor);
    if (span->format.isImageFormat()) {
      cursor.removeSelectedText();
      continue;
    }
    QTextCharFormat plain = span->format;
    plain.setAnchor(false);
    plain.setAnchorHref(QString());
    plain.setAnchorNames({});
    cursor.setCharFormat(plain);
  }
  return doc.toHtml();
}
