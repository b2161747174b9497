// The bridge, the rows and the model against the real core's shared library.
#include <memory>

#include <QImage>
#include <QTest>

#include "book_model.h"
#include "core_bridge.h"
#include "temp_dir.h"
#include "test_images.h"

using namespace shelvix::testing;

namespace {

QString str(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

}  // namespace

class RealCoreTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home;  // the core's cover cache lives under it

 private slots:
  void init() { home = std::make_unique<TempHome>(); }
  void cleanup() { home.reset(); }

  void decodesTheVersionReply() {
    QJsonValue payload;
    QString error;
    QVERIFY(decodeFfiEnvelope(ffi_version(), payload, error));
    QCOMPARE(payload, QJsonValue(QJsonObject{{"version", "0.1.0"}}));
  }

  void coverThumbnailReachesTheModel() {
    const auto library = home->path() / "Calibre Library";
    write_file(library / "Frank Herbert/Dune (1)/cover.jpg", make_test_image({.width = 600, .height = 900}));
    std::filesystem::create_directories(library / "Frank Herbert/Bare (2)");
    AppSettings settings;
    settings.LibrarySource = "local";
    settings.LocalLibraryDir = str(library);
    const QByteArray request = settings.buildLibraryRequest(false, false).toUtf8();
    const QString dune = str(library / "Frank Herbert/Dune (1)");

    const QByteArray bytes = takeByteBuf(ffi_cover(request.constData(), dune.toUtf8().constData(), 187, 240));
    const QImage image = QImage::fromData(bytes);
    QCOMPARE(image.size(), QSize(160, 240));
    const QString bare = str(library / "Frank Herbert/Bare (2)");
    QVERIFY(takeByteBuf(ffi_cover(request.constData(), bare.toUtf8().constData(), 187, 240)).isEmpty());

    BookModel model;
    BookItem book;
    book.id = 1;
    book.path = dune;
    model.setBooks({book});
    model.applyCovers({{dune, image}});
    QCOMPARE(model.index(0).data(BookModel::CoverRole).value<QPixmap>().size(), QSize(160, 240));
    QCOMPARE(model.index(0).data(Qt::DecorationRole).value<QPixmap>().height(), 180);
  }
};

QTEST_MAIN(RealCoreTest)
#include "real_core_test.moc"
