// errors.log (line format, cap and trim), the start-up line, and the trace file.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTest>

#include "error_log.h"
#include "store_testing.h"
#include "temp_dir.h"

// Lets QVariant hold AppSettings, which QTest::addColumn and QFETCH need for the "settings" column
// below. The macro has to stand at global scope, ahead of the first use of the type in a test
// table.
Q_DECLARE_METATYPE(AppSettings)

using shelvix::testing::ScopedEnv;
using shelvix::testing::TempDir;

namespace {

QString str(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// A file that cannot be opened reads as empty, so a missing log and an empty one look the same to
// the callers.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The QVERIFY here leaves only this helper: a failed open marks the test as failed, but the
// calling test goes on. The file closes on return, so the bytes are on disk before the code under
// test opens the same path.
void writeAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// Lines of 100 bytes, the first one shortened or lengthened to make exactly `size` bytes.
QByteArray logOfLines(qsizetype size) {
  QByteArray line(99, 'x');
  line.append('\n');
  QByteArray out;
  // Rounds down, and the remainder goes in front without a line feed, so it lengthens the first
  // line. For 262,115 bytes there are 2,621 lines and 15 bytes of 'y', which puts the first line
  // feed at offset 15 + 99 = 114.
  const qsizetype lines = size / 100;
  out.append(QByteArray(size - lines * 100, 'y'));
  for (qsizetype i = 0; i < lines; ++i) out.append(line);
  return out;
}

// 23 characters of time, a space, "[c]", a space, "m" and the line feed. The trim rows subtract it
// so that the size after the append lands exactly where they want it.
constexpr qsizetype kLineOfCandM = 30;  // "2026-03-01T14:05:09.042 [c] m\n"

}  // namespace

class ErrorLogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TempDir> dir;
  // Only named in init(), not created there, so the tests that read errors.log back also prove
  // that the log makes its own folder.
  QString folder;

 private slots:
  // Qt Test runs this before each test function and also before each data row, so no row sees the
  // log that an earlier one left.
  void init() {
    dir = std::make_unique<TempDir>();
    folder = str(dir->path() / "data");
  }
  void cleanup() { dir.reset(); }

  void lineIsTimeCategoryAndMessageOnOneLine() {
    ErrorLog log(folder, kErrorLogCapBytes);
    log.append("  kobo ", " two\r\nwords ");
    // Text that looks like a QString::arg placeholder must come through untouched; filling in
    // category and message by chained arg() calls would replace the markers inside them.
    log.append("%1", "%2 and %1 stay");
    const QStringList lines = QString::fromUtf8(readAll(folder + "/errors.log")).split('\n');
    // Two lines, plus the empty piece after the final line feed.
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.last(), "");
    const QRegularExpression stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} )");
    QVERIFY(stamp.match(lines[0]).hasMatch());
    // The stamp and its space take 24 characters. The outer blanks are gone, while CR and LF each
    // turned into one space, hence the two spaces between the words.
    QCOMPARE(lines[0].mid(24), "[kobo] two  words");
    QCOMPARE(lines[1].mid(24), "[%1] %2 and %1 stay");
  }

  void trimsFromTheFrontPastTheCap_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<qsizetype>("expectedSize");
    QTest::newRow("exactly at the cap after the line")
        << logOfLines(kErrorLogCapBytes - kLineOfCandM) << qsizetype(kErrorLogCapBytes);
    // 262,145 bytes with line feeds at 114 + 100k: the first one at or after offset 65,537 is
    // at 65,614, and the 196,530 bytes after it remain.
    QTest::newRow("one byte over the cap")
        << logOfLines(kErrorLogCapBytes + 1 - kLineOfCandM) << qsizetype(196530);
    // With no earlier line feed to cut at, the result is exactly 196,608 bytes, three quarters of
    // the cap. Cutting after the next line feed would drop everything, because that one ends the
    // new line itself.
    QTest::newRow("300,000 bytes without a line feed") << QByteArray(300000, 'z') << qsizetype(196608);
  }
  void trimsFromTheFrontPastTheCap() {
    QFETCH(QByteArray, before);
    QFETCH(qsizetype, expectedSize);
    QDir().mkpath(folder);
    writeAll(folder + "/errors.log", before);
    ErrorLog log(folder, kErrorLogCapBytes);
    log.append("c", "m");

    const QByteArray after = readAll(folder + "/errors.log");
    QCOMPARE(after.size(), expectedSize);
    // Either nothing was trimmed and the file sits exactly at the cap, or it shrank to at most
    // three quarters of it. Nothing in between is accepted.
    QVERIFY(after.size() <= 196608 || after.size() == kErrorLogCapBytes);
    QVERIFY(after.endsWith(" [c] m\n"));  // the newest line always survives
    // Rebuilds the untrimmed content. The time stamp is not known beforehand, so the new line is
    // taken from the result; the next check then shows that bytes were lost only at the front.
    const QByteArray whole = before + after.right(kLineOfCandM);
    QVERIFY(whole.endsWith(after));
    // Looks at the last byte that was cut. In the row one byte over the cap that is offset 262,145
    // - 196,530 - 1 = 65,614, a line feed.
    if (after.size() < whole.size() && before.contains('\n'))
      QCOMPARE(whole.at(whole.size() - after.size() - 1), '\n');  // begins with a whole line
  }

  void unwritableFolderWritesNothing() {
    // A regular file stands where a parent folder is needed, so creating the folder fails even for
    // root, whom permission bits would not stop.
    writeAll(str(dir->path() / "file"), "x");
    ErrorLog log(str(dir->path() / "file/sub"), kErrorLogCapBytes);
    log.append("c", "m");
    QVERIFY(!QFile::exists(str(dir->path() / "file/sub/errors.log")));
  }

  void describesTheLibrarySource_data() {
    QTest::addColumn<AppSettings>("settings");
    QTest::addColumn<QString>("text");
    QTest::newRow("local") << localLibrary(QStringLiteral(" /srv/books")) << "local dir= /srv/books";
    AppSettings smb;
    // The blanks around the host are part of the expected text, which is why two spaces precede
    // "share=". The password is stored under the same untrimmed host.
    smb.SmbServers = {{"NAS", " nas ", 445, "reader", "HOME", {{"books", "Calibre"}}}};
    smb.setSmbPassword(" nas ", "secret");
    QTest::newRow("smb") << smb << "smb host= nas  share=books path=Calibre user=reader";
    AppSettings capital = smb;
    capital.LibrarySource = "Local";
    QTest::newRow("Local means SMB") << capital << "smb host= nas  share=books path=Calibre user=reader";
    AppSettings noShare = smb;
    noShare.SmbServers.first().Shares.clear();
    QTest::newRow("no share") << noShare << "smb host= nas  share= path= user=reader";
    AppSettings blank = smb;
    // A host made only of blanks counts as no server at all, although blanks around a real name
    // are kept.
    blank.SmbServers.first().Host = "  ";
    QTest::newRow("blank host") << blank << "smb (unconfigured)";
    QTest::newRow("no server") << AppSettings{} << "smb (unconfigured)";
  }
  void describesTheLibrarySource() {
    QFETCH(AppSettings, settings);
    QFETCH(QString, text);
    QCOMPARE(describeLibrarySource(settings), text);
  }

  void startupLineNamesVersionsAndSourceWithoutPassword() {
    AppSettings s;
    s.SmbServers = {{"NAS", "nas", 445, "reader", "DOMAIN-X", {{"books", "Calibre"}}}};
    s.setSmbPassword("nas", "startup-secret");
    ErrorLog log(folder, kErrorLogCapBytes);
    logStartupLine(log, "1.07", s);
    const QString line = QString::fromUtf8(readAll(folder + "/errors.log")).trimmed();
    // The four values go into one arg() call, so a percent sign in one of them is not taken for a
    // placeholder.
    QCOMPARE(line.mid(24), QStringLiteral("[startup] Shelvix 1.07 Qt %1 %2 %3 source %4")
                               .arg(qVersion(), QSysInfo::prettyProductName(), QSysInfo::currentCpuArchitecture(),
                                    "smb host=nas share=books path=Calibre user=reader"));
    QVERIFY(!line.contains("startup-secret"));
    QVERIFY(!line.contains("DOMAIN-X"));
  }

  void dataFolderIsTheSettingsFolder() {
    ScopedEnv appData("APPDATA", dir->path().string());
    QCOMPARE(dataFolderPath(), str(dir->path()) + "/com.marvek.shelvix");
  }

  // The only case that traces: the line counter belongs to the process.
  void traceFileIsPrivateAndLimited() {
    // Points the trace at this test's own folder; qt-sort.txt is looked up under TMPDIR.
    ScopedEnv tmp("TMPDIR", dir->path().string());
    const QString trace = str(dir->path() / "qt-sort.txt");

    // A link planted in the shared folder is not followed.
    const QString target = str(dir->path() / "victim");
    writeAll(target, "keep");
    QVERIFY(QFile::link(target, trace));
    // This call and the next two write nothing, yet each uses up one of the process's
    // kTraceLineLimit calls. That is why the loop further down starts at 4.
    traceLoad("through the link");
    QCOMPARE(readAll(target), "keep");
    QVERIFY(QFile::remove(trace));

    // A FIFO planted there (no reader) is not waited on.
    QVERIFY(::mkfifo(QFile::encodeName(trace).constData(), 0666) == 0);
    traceLoad("into a pipe");
    QVERIFY(QFile::remove(trace));

    // A file someone else owns is left alone.
    writeAll(trace, "theirs\n");
    // Giving a file away needs root, so the case fails here for an ordinary user. Root could write
    // to the file whatever its mode, so unchanged content shows that traceLoad looks at the owner.
    QVERIFY(::chown(QFile::encodeName(trace).constData(), 65534, 65534) == 0);
    traceLoad("into their file");
    QCOMPARE(readAll(trace), "theirs\n");
    QVERIFY(QFile::remove(trace));

    // Goes one call past the limit: call 2,001 must leave no line, which the "gen=2000" check on
    // the last line confirms.
    for (int call = 4; call <= kTraceLineLimit + 1; ++call) traceLoad(QStringLiteral("load start gen=%1").arg(call));
    const QList<QByteArray> lines = readAll(trace).split('\n');
    QCOMPARE(lines.size(), kTraceLineLimit - 3 + 1);  // calls 4 to 2,000, and the end
    QVERIFY(QRegularExpression(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} load start gen=4$)")
                .match(QString::fromUtf8(lines.first()))
                .hasMatch());
    QVERIFY(lines.at(lines.size() - 2).endsWith("gen=2000"));
    struct stat st{};
    QVERIFY(::stat(QFile::encodeName(trace).constData(), &st) == 0);
    QCOMPARE(st.st_mode & 0777, 0600u);
  }
};

QTEST_GUILESS_MAIN(ErrorLogTest)
#include "error_log_test.moc"
