// inertHtml: a description keeps its text and formatting, and loses whatever could load a
// resource or be followed.
#include <QTest>
#include <QTextDocument>

#include "safe_rich_text.h"

class SafeRichTextTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row gives the input, a text that must survive and a fragment that must not. The web link
  // row, for example, keeps "site" and may not leave "href" anywhere in the output.
  void dropsImagesAndLinkTargets_data() {
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QString>("gone");
    QTest::newRow("remote image") << "<p>Cover <img src=\"http://10.0.0.1/track.png\"> art</p>" << "Cover" << "10.0.0.1";
    QTest::newRow("local image") << "<p>x<img src=\"file:///etc/hostname\" width=\"9999\" height=\"9999\"></p>" << "x"
                                 << "hostname";
    QTest::newRow("script link") << "<p><a href=\"javascript:alert(1)\">the link text</a></p>" << "the link text"
                                 << "javascript";
    QTest::newRow("web link") << "<div><a href=\"https://example.com/\">site</a> and <b>bold</b></div>" << "site"
                              << "href";
    QTest::newRow("named anchor") << "<p><a name=\"top\">Top</a></p>" << "Top" << "name=\"top\"";
  }
  void dropsImagesAndLinkTargets() {
    QFETCH(QString, html);
    QFETCH(QString, kept);
    QFETCH(QString, gone);
    const QString out = inertHtml(html);
    QVERIFY2(out.contains(kept), qPrintable(out));
    QVERIFY2(!out.contains(gone), qPrintable(out));
    QVERIFY(!out.contains("<img"));
    // Parses the output again, so that the kept text has to be visible to a reader and not merely
    // present somewhere in the markup.
    QTextDocument shown;
    shown.setHtml(out);
    QVERIFY(shown.toPlainText().contains(kept));
  }

  void keepsFormatting() {
    const QString out = inertHtml("<p>A <b>bold</b> and <i>italic</i> word.</p><ul><li>one</li></ul>");
    // The output carries bold and italic as CSS in style attributes, not as b and i tags, so the
    // checks look for the CSS. Bold is weight 700.
    QVERIFY(out.contains("font-weight:700"));
    QVERIFY(out.contains("font-style:italic"));
    QVERIFY(out.contains("<li"));
  }
};

QTEST_MAIN(SafeRichTextTest)
#include "safe_rich_text_test.moc"
