// Draws the program's pictures (application icon, donation button, tag picture) into the
// folder given as the only argument. Run at build time, so no image file is kept in the tree.
#include <cstdio>

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace {

QImage canvas(int width, int height) {
  QImage img(width, height, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, so without this fill the unpainted parts would show
  // garbage.
  img.fill(Qt::transparent);
  return img;
}

// --- tag picture: a plain tan luggage tag with a punched hole, tilted ---

QPainterPath tagOutline(const QRectF& r, qreal cut, qreal radius) {
  // The narrow end is cut off at both corners, like a shipping tag.
  QPainterPath body;
  // Runs clockwise from the top edge; closeSubpath draws the second slanted corner. Twice the cut
  // must stay below the height: 460 high with a cut of 150 leaves a left edge of 160.
  body.moveTo(r.left() + cut, r.top());
  body.lineTo(r.right() - radius, r.top());
  body.quadTo(r.right(), r.top(), r.right(), r.top() + radius);
  body.lineTo(r.right(), r.bottom() - radius);
  body.quadTo(r.right(), r.bottom(), r.right() - radius, r.bottom());
  body.lineTo(r.left() + cut, r.bottom());
  body.lineTo(r.left(), r.bottom() - cut);
  body.lineTo(r.left(), r.top() + cut);
  body.closeSubpath();
  return body;
}

QImage drawTag() {
  QImage img = canvas(1256, 1026);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // The origin moves to the tag's centre first, so the rotation turns the tag about itself. A
  // negative angle is counter-clockwise, since y grows downwards.
  p.translate(628, 540);
  p.rotate(-24);

  const QRectF r(-470, -230, 940, 460);
  const QPointF hole(r.left() + 130, 0);
  QPainterPath body = tagOutline(r, 150, 36);
  QPainterPath punched;
  punched.addEllipse(hole, 46, 46);

  // Soft shadow under the card.
  p.save();
  // The shift is along the tilted axes: on the picture, (18, 26) comes out as about 27 right and
  // 16 down.
  p.translate(18, 26);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 55));
  // The hole is taken out of the shadow too, which keeps the picture transparent there.
  p.drawPath(body.subtracted(punched));
  p.restore();

  QLinearGradient card(r.topLeft(), r.bottomRight());
  card.setColorAt(0, QColor(0xe6, 0xc2, 0x8c));
  card.setColorAt(1, QColor(0xc9, 0x98, 0x58));
  p.setBrush(card);
  p.setPen(QPen(QColor(0x9a, 0x6e, 0x38), 8));
  p.drawPath(body.subtracted(punched));

  // Stitched border inside the edge.
  p.setBrush(Qt::NoBrush);
  QPen stitch(QColor(0xa8, 0x7c, 0x46, 170), 6, Qt::DashLine, Qt::RoundCap);
  // Dash lengths count in pen widths: 3 x 6 gives 18 units of dash and 18 of gap, and the round
  // caps then lengthen each dash by 3 at both ends.
  stitch.setDashPattern({3, 3});
  p.setPen(stitch);
  p.drawPath(tagOutline(r.adjusted(34, 34, -34, -34), 124, 20));

  // Reinforcing ring around the hole.
  p.setPen(QPen(QColor(0x8a, 0x60, 0x2e), 14));
  QRadialGradient ring(hole, 78);
  // The washer covers radii 46 to 76 of the gradient's 78, about 0.59 to 0.97, so the blend starts
  // just inside the hole and nearly its full range shows.
  ring.setColorAt(0.55, QColor(0xf3, 0xe2, 0xc4));
  ring.setColorAt(1, QColor(0xd9, 0xb8, 0x82));
  p.setBrush(ring);
  QPainterPath washer;
  washer.addEllipse(hole, 76, 76);
  p.drawPath(washer.subtracted(punched));

  // A loop of string through the hole.
  QPen twine(QColor(0x6b, 0x4a, 0x2a), 16, Qt::SolidLine, Qt::RoundCap);
  p.setPen(twine);
  p.setBrush(Qt::NoBrush);
  QPainterPath string;
  // The second moveTo starts a separate strand in the same path. Both strands begin inside the
  // hole and end beyond the picture's left edge, which cuts them off.
  string.moveTo(hole + QPointF(-10, -30));
  string.cubicTo(hole + QPointF(-160, -190), hole + QPointF(-330, -70), hole + QPointF(-420, -150));
  string.moveTo(hole + QPointF(-6, 32));
  string.cubicTo(hole + QPointF(-150, 150), hole + QPointF(-300, 40), hole + QPointF(-440, 90));
  p.drawPath(string);

  // Writing lines, left blank.
  p.setPen(QPen(QColor(0x9a, 0x6e, 0x38, 120), 7, Qt::SolidLine, Qt::RoundCap));
  for (int i = 0; i < 3; ++i) {
    // Gives y = -90, 0 and 90, evenly about the tag's long axis; the lines start at x = -210,
    // clear of the ring around the hole.
    const qreal y = -90 + i * 90;
    p.drawLine(QPointF(r.left() + 260, y), QPointF(r.right() - 80, y));
  }
  return img;
}

// --- application icon: a stack of books with an open book on top, on a light-blue square ---

void drawBook(QPainter& p, const QRectF& r, QColor cover) {
  const qreal radius = r.height() * 0.18;
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xfb, 0xf4, 0xe2));  // page edges
  // The paper block is painted first and the cover over it, so it shows where the cover is cut
  // open below.
  p.drawRoundedRect(r.adjusted(r.width() * 0.06, r.height() * 0.14, 0, -r.height() * 0.14), radius * 0.5,
                    radius * 0.5);
  QLinearGradient shade(r.topLeft(), r.bottomLeft());
  shade.setColorAt(0, cover.lighter(118));
  shade.setColorAt(1, cover.darker(118));
  p.setBrush(shade);
  QPainterPath spine;
  spine.addRoundedRect(r, radius, radius);
  QPainterPath pages;
  // As wide as the whole book but starting 16% in, this cut passes the right edge and leaves a C:
  // the spine and two boards, each 20% of the height.
  pages.addRect(QRectF(r.left() + r.width() * 0.16, r.top() + r.height() * 0.2, r.width(), r.height() * 0.6));
  p.drawPath(spine.subtracted(pages));
  p.setBrush(QColor(255, 255, 255, 90));  // a band on the spine
  p.drawRect(QRectF(r.left() + r.width() * 0.05, r.top() + r.height() * 0.2, r.width() * 0.05, r.height() * 0.6));
}

QImage drawIcon(int size) {
  QImage img = canvas(size, size);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // Everything below is laid out on a 256-unit square, whatever the size; at 16 pixels a 4-unit
  // pen is a quarter of a pixel wide.
  p.scale(size / 256.0, size / 256.0);

  QLinearGradient sky(0, 0, 0, 256);
  sky.setColorAt(0, QColor(0xcf, 0xea, 0xfc));
  sky.setColorAt(1, QColor(0x86, 0xc4, 0xee));
  p.setPen(QPen(QColor(0x5d, 0xa2, 0xd6), 4));
  p.setBrush(sky);
  p.drawRoundedRect(QRectF(6, 6, 244, 244), 52, 52);

  // Bottom book first, tops 36 units apart for a height of 34, so a 2-unit strip of background
  // separates them.
  drawBook(p, QRectF(40, 186, 178, 34), QColor(0xc0, 0x39, 0x2b));
  drawBook(p, QRectF(54, 150, 160, 34), QColor(0x27, 0x8e, 0x5a));
  drawBook(p, QRectF(32, 114, 172, 34), QColor(0x2c, 0x4f, 0x8f));

  // The open book: two curved pages meeting at the spine.
  const QPointF spineTop(128, 52), spineBottom(128, 108);
  p.setPen(QPen(QColor(0x6d, 0x5a, 0x40), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // The side mirrors every x about the spine at 128: the outer top corner lies at 36 on the left
  // and 220 on the right.
  for (int side : {-1, 1}) {
    QPainterPath page;
    page.moveTo(spineBottom);
    page.cubicTo(QPointF(128 + side * 30, 96), QPointF(128 + side * 70, 100), QPointF(128 + side * 96, 104));
    page.lineTo(QPointF(128 + side * 92, 46));
    page.cubicTo(QPointF(128 + side * 66, 40), QPointF(128 + side * 30, 38), spineTop);
    page.closeSubpath();
    QLinearGradient paper(128, 0, 128 + side * 96, 0);
    // The darkest tone sits at the fold and brightens within a quarter of 96, or 24 units, which
    // makes the page look curved.
    paper.setColorAt(0, QColor(0xe4, 0xdc, 0xca));
    paper.setColorAt(0.25, QColor(0xff, 0xfd, 0xf6));
    paper.setColorAt(1, QColor(0xf6, 0xef, 0xdc));
    p.setBrush(paper);
    p.drawPath(page);
    // Lines of text on the page.
    if (size >= 48) {
      // Without the save and restore, the second page would be outlined with the thin text pen.
      p.save();
      p.setPen(QPen(QColor(0xa9, 0x9c, 0x84), 3, Qt::SolidLine, Qt::RoundCap));
      for (int i = 0; i < 4; ++i) {
        const qreal y = 56 + i * 11;
        p.drawLine(QPointF(128 + side * 16, y + 2), QPointF(128 + side * (70 - i * 4), y));
      }
      p.restore();
    }
  }
  return img;
}

QByteArray png(const QImage& img) {
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  // A buffer has no file name to take the format from, so it is named here.
  img.save(&buf, "PNG");
  return bytes;
}

// An ICO file whose images are stored as PNG, as Windows Vista and later read them.
QByteArray icoFile(const QList<QImage>& images) {
  QByteArray out;
  QDataStream s(&out, QIODevice::WriteOnly);
  s.setByteOrder(QDataStream::LittleEndian);
  s << quint16(0) << quint16(1) << quint16(images.size());
  QList<QByteArray> blobs;
  // Encoded before the directory is written, because its entries need the sizes and offsets.
  for (const QImage& img : images) blobs.append(png(img));
  // The data follows a 6-byte header and one 16-byte entry per image: with four images the first
  // starts at byte 70.
  quint32 offset = 6 + 16 * quint32(images.size());
  for (qsizetype i = 0; i < images.size(); ++i) {
    const int w = images[i].width(), h = images[i].height();
    // A size byte of 0 stands for 256, which does not fit in a byte.
    s << quint8(w >= 256 ? 0 : w) << quint8(h >= 256 ? 0 : h) << quint8(0) << quint8(0) << quint16(1) << quint16(32)
      << quint32(blobs[i].size()) << offset;
    offset += quint32(blobs[i].size());
  }
  // Raw, in directory order: streaming a QByteArray with << would put a length before it and shift
  // the offsets.
  for (const QByteArray& b : blobs) s.writeRawData(b.constData(), int(b.size()));
  return out;
}

// --- donation button: a gold pill with a heart and "Donate" ---

QImage drawDonate() {
  QImage img = canvas(190, 20);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // The half-pixel inset puts the 1-pixel outline on whole pixels, so it stays crisp; the radius
  // of 9.5 is half the height and makes round ends.
  const QRectF pill(0.5, 0.5, 189, 19);
  QLinearGradient gold(0, 0, 0, 20);
  gold.setColorAt(0, QColor(0xff, 0xe0, 0x85));
  gold.setColorAt(1, QColor(0xf4, 0xb4, 0x26));
  p.setPen(QPen(QColor(0xc8, 0x8a, 0x12), 1));
  p.setBrush(gold);
  p.drawRoundedRect(pill, 9.5, 9.5);

  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(12);
  font.setBold(true);
  p.setFont(font);
  const QString label = QStringLiteral("Donate");
  const qreal textWidth = p.fontMetrics().horizontalAdvance(label);
  const qreal heart = 11, gap = 6;
  // Centres heart, gap and text as one group: a text 47 wide would give (190 - 64) / 2 = 63, with
  // the label starting at 80.
  const qreal left = (190 - (heart + gap + textWidth)) / 2;

  QPainterPath h;
  const qreal hx = left, hy = 5;
  // From the bottom tip up the left lobe to the dip, then back down the right. The x fractions
  // mirror about 0.5, such as 0.28 and 0.72, so change them in pairs.
  h.moveTo(hx + heart / 2, hy + heart * 0.95);
  h.cubicTo(hx - heart * 0.1, hy + heart * 0.5, hx, hy - heart * 0.05, hx + heart * 0.28, hy);
  h.cubicTo(hx + heart * 0.42, hy - heart * 0.02, hx + heart * 0.5, hy + heart * 0.15, hx + heart / 2, hy + heart * 0.25);
  h.cubicTo(hx + heart * 0.5, hy + heart * 0.15, hx + heart * 0.58, hy - heart * 0.02, hx + heart * 0.72, hy);
  h.cubicTo(hx + heart, hy - heart * 0.05, hx + heart * 1.1, hy + heart * 0.5, hx + heart / 2, hy + heart * 0.95);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xd6, 0x33, 0x3c));
  p.drawPath(h);

  p.setPen(QColor(0x1c, 0x2f, 0x5e));
  p.drawText(QRectF(left + heart + gap, 0, textWidth + 2, 20), Qt::AlignLeft | Qt::AlignVCenter, label);
  return img;
}

bool write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  // Opening for writing empties an existing file, so a repeated run replaces the pictures.
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the application object, which loads the platform plugin; offscreen lets the
  // drawing run without a display. A value already set is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  // The result is not checked here: a folder that could not be made shows up as a failed write.
  QDir().mkpath(dir);
  // The first failure stops the chain, so later pictures are neither drawn nor written.
  const bool ok = write(dir + "/tag.png", png(drawTag())) &&
                  write(dir + "/appicon.ico", icoFile({drawIcon(16), drawIcon(32), drawIcon(48), drawIcon(256)})) &&
                  write(dir + "/donatel.png", png(drawDonate()));
  return ok ? 0 : 1;
}
