// applyTheme: the Fusion style, the dark roles, and what a stored preference turns into.
#include <QApplication>
#include <QStyle>
#include <QTest>

#include "theme.h"

namespace {

// Reads the application-wide palette, not a widget's own. With one argument it gives the Active
// colour, so checks on disabled widgets must name their group.
QColor role(QPalette::ColorRole r, QPalette::ColorGroup g = QPalette::Active) {
  return QApplication::palette().color(g, r);
}

}  // namespace

// Style and palette are global to the application and outlive a test slot, so each test applies
// its own starting theme and does not depend on the order of the slots.
class ThemeTest : public QObject {
  Q_OBJECT

 private slots:
  void darkSetsEveryRoleOfItsTable() {
    applyTheme(kThemeDark);
    QCOMPARE(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
    const struct {
      QPalette::ColorRole role;
      QColor color;
    } table[] = {
        {QPalette::Window, QColor(30, 30, 30)},         {QPalette::WindowText, Qt::white},
        {QPalette::Base, QColor(18, 18, 18)},           {QPalette::AlternateBase, QColor(30, 30, 30)},
        {QPalette::Text, Qt::white},                    {QPalette::Button, QColor(45, 45, 45)},
        {QPalette::ButtonText, Qt::white},              {QPalette::BrightText, Qt::red},
        {QPalette::Link, QColor(42, 130, 218)},         {QPalette::Highlight, QColor(42, 130, 218)},
        {QPalette::HighlightedText, Qt::white},         {QPalette::PlaceholderText, QColor(150, 150, 150)},
    };
    // Disabled is left out because its colours differ: Text is white in these two groups but (127,
    // 127, 127) when disabled.
    for (const auto& row : table)
      for (auto group : {QPalette::Active, QPalette::Inactive}) QCOMPARE(role(row.role, group), row.color);
  }

  // A disabled field (the local folder while SMB is chosen) must not look enabled: grey text,
  // and no field background of its own.
  void darkDisabledWidgetsLookDisabled() {
    applyTheme(kThemeDark);
    for (auto text : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText})
      QCOMPARE(role(text, QPalette::Disabled), QColor(127, 127, 127));
    // The right side is the Active Window colour, so a disabled Base has to be (30, 30, 30) and
    // not the enabled (18, 18, 18).
    QCOMPARE(role(QPalette::Base, QPalette::Disabled), role(QPalette::Window));
    QCOMPARE(role(QPalette::Window, QPalette::Disabled), role(QPalette::Window));
  }

  void lightAndUnknownPreferencesInstallTheStandardPalette_data() {
    QTest::addColumn<int>("preference");
    QTest::newRow("light") << 1;
    QTest::newRow("hand-edited 5") << 5;
    QTest::newRow("hand-edited -1") << -1;
  }
  void lightAndUnknownPreferencesInstallTheStandardPalette() {
    QFETCH(int, preference);
    // Starting from dark gives the second call something to undo; otherwise a preference that was
    // simply ignored could pass on a palette that was already light.
    applyTheme(kThemeDark);
    applyTheme(preference);
    const QPalette standard = QApplication::style()->standardPalette();
    QCOMPARE(role(QPalette::Window), standard.color(QPalette::Window));
    QCOMPARE(role(QPalette::Text), standard.color(QPalette::Text));
    QCOMPARE(role(QPalette::Base), standard.color(QPalette::Base));
  }

  // The offscreen platform's palette is light.
  void systemFollowsTheLightPlatformEvenAfterDark() {
    applyTheme(kThemeDark);
    applyTheme(kThemeSystem);
    // Lightness runs from 0 to 255, and the dark Window (30, 30, 30) has 30, so a leftover dark
    // palette fails here.
    QVERIFY(role(QPalette::Window).lightness() > 128);
    QCOMPARE(role(QPalette::Window), QApplication::style()->standardPalette().color(QPalette::Window));
  }

  void darkKeepsTheRolesItDoesNotSetFromTheLightPalette() {
    applyTheme(kThemeLight);
    // Copied before the switch to dark, since role() reads whichever palette is current.
    const QColor toolTip = role(QPalette::ToolTipBase), light = role(QPalette::Light);
    applyTheme(kThemeDark);
    QCOMPARE(role(QPalette::ToolTipBase), toolTip);
    QCOMPARE(role(QPalette::Light), light);
  }
};

QTEST_MAIN(ThemeTest)
#include "theme_test.moc"
