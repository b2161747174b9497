// The core bridge against scripted replies (ffi_script.h): the envelope decoder, cover buffers,
// the request texts, and the Kobo wrappers; every reply and buffer is counted back.
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include "core_bridge.h"
#include "ffi_script.h"
#include "kobo_bridge.h"
#include "store_testing.h"

// Lets a settings object travel as a test column through addColumn and QFETCH, which store values
// in a QVariant.
Q_DECLARE_METATYPE(AppSettings)

namespace {

// Text that does not parse as an object gives an empty one, so a comparison with expected values
// fails instead of crashing.
QJsonObject parseObject(const char* text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

// A library with decoys: a second server, a second share and a second password under the trimmed
// host name. A request that picks up any of them no longer matches the expected text. The spaces
// around the first host are deliberate, as the host is both sent and looked up exactly as written.
AppSettings smbLibrary() {
  AppSettings s;
  s.SmbServers = {{"NAS", " nas ", 1445, "reader", "HOME", {{"books", "Calibre"}, {"second", "x"}}},
                  {"Other", "other", 445, "u2", "d2", {{"s2", "p2"}}}};
  s.setSmbPassword(" nas ", "smb-pw");
  s.setSmbPassword("nas", "not-this-one");
  s.setKoboPassword("10.0.0.5", "kobo-pw");
  return s;
}

}  // namespace

// Each test scripts the core's reply, calls one decoder or wrapper, then checks both what came out
// and what was sent. The script's counters are shared by all tests, so init and cleanup frame
// every data row: the first gives it a clean count, the second fails it if a reply or buffer was
// not given back.
class BridgeTest : public QObject {
  Q_OBJECT

 private slots:
  // QtTest runs this before every data row, not once per test, which is why the tests can expect
  // exact numbers of free calls.
  void init() { script_reset(); }

  // Runs after every row, so a reply that is never released fails the row that took it rather than
  // a later one.
  void cleanup() {
    QCOMPARE(script_outstanding(), 0);
    QCOMPARE(script_foreign_frees(), 0);
  }

  void decodesEveryEnvelope_data() {
    QTest::addColumn<QByteArray>("reply");  // a null array: the core returned a null pointer
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("payload");  // inside [ ] so that scalars compare too
    QTest::addColumn<QString>("error");
    QTest::newRow("null reply") << QByteArray() << false << QByteArray() << "ffi returned null";
    QTest::newRow("object payload") << QByteArray(R"({"ok":{"version":"0.1.0"}})") << true
                                    << QByteArray(R"([{"version":"0.1.0"}])") << "";
    QTest::newRow("array payload") << QByteArray(R"({"ok":[1,2]})") << true << QByteArray("[[1,2]]") << "";
    // A null payload is still a success: the presence of the ok key decides, not its value.
    QTest::newRow("null payload") << QByteArray(R"({"ok":null})") << true << QByteArray("[null]") << "";
    QTest::newRow("ok wins over error") << QByteArray(R"({"error":"x","ok":3})") << true << QByteArray("[3]") << "";
    QTest::newRow("error text") << QByteArray("{\"error\":\"Line one\\nsaid \\\"no\\\" to \xc3\xa9\"}") << false
                                << QByteArray() << QString::fromUtf8("Line one\nsaid \"no\" to \xc3\xa9");
    // An empty error text is passed on as it is; the general "unknown ffi error" is kept for an
    // error that is not text, or for neither key.
    QTest::newRow("empty error text") << QByteArray(R"({"error":""})") << false << QByteArray() << "";
    QTest::newRow("error that is a number") << QByteArray(R"({"error":5})") << false << QByteArray()
                                            << "unknown ffi error";
    QTest::newRow("neither key") << QByteArray("{}") << false << QByteArray() << "unknown ffi error";
    // Valid JSON that is not an object gets its own message, distinct from text that does not
    // parse.
    QTest::newRow("an array") << QByteArray(R"([{"ok":1}])") << false << QByteArray() << "bad ffi envelope";
  }
  void decodesEveryEnvelope() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, ok);
    QFETCH(QByteArray, payload);
    QFETCH(QString, error);
    // Both outputs start with a marker, so the test can see that a success leaves the error alone
    // and a failure leaves the payload alone.
    QJsonValue gotPayload(QStringLiteral("untouched"));
    QString gotError = QStringLiteral("untouched");
    // isNull tells the null reply from an empty text: QByteArray() is null, while QByteArray("")
    // is empty but not null and would be scripted as a real reply.
    const bool got = decodeFfiEnvelope(reply.isNull() ? nullptr : script_reply(reply.constData()), gotPayload, gotError);
    QCOMPARE(got, ok);
    if (ok) {
      // The payload is wrapped in an array because a QJsonDocument holds only an array or an
      // object at its top, and some payloads here are plain numbers or null.
      QCOMPARE(QJsonDocument(QJsonArray{gotPayload}).toJson(QJsonDocument::Compact), payload);
      QCOMPARE(gotError, "untouched");
    } else {
      QCOMPARE(gotError, error);
      QCOMPARE(gotPayload, QJsonValue(QStringLiteral("untouched")));
    }
    // A null pointer must not be passed to the core's free function; any other reply is freed
    // exactly once, even when decoding fails.
    QCOMPARE(script_free_string_calls(), reply.isNull() ? 0 : 1);
  }

  // The core's sentence for the user beside a payload (a library answered as it was earlier).
  void aPayloadMayCarryAWarning_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("warning");
    QTest::newRow("a warning") << QByteArray(R"({"ok":[1],"warning":"as it was \u2014 earlier"})")
                               << QString::fromUtf8("as it was \u2014 earlier");
    // The caller's string is overwritten with an empty one when the reply has no warning, so an
    // earlier warning cannot linger.
    QTest::newRow("none") << QByteArray(R"({"ok":[1]})") << "";
    QTest::newRow("a warning that is no text") << QByteArray(R"({"ok":[1],"warning":5})") << "";
  }
  void aPayloadMayCarryAWarning() {
    QFETCH(QByteArray, reply);
    QFETCH(QString, warning);
    QJsonValue payload;
    QString error;
    QString got = QStringLiteral("untouched");
    QVERIFY(decodeFfiEnvelope(script_reply(reply.constData()), payload, error, &got));
    QCOMPARE(payload, QJsonValue(QJsonArray{1}));
    QCOMPARE(got, warning);
    // An error has none to give.
    got = QStringLiteral("untouched");
    // The error reply does carry a warning here, to show that a failure leaves the caller's string
    // untouched even then.
    QVERIFY(!decodeFfiEnvelope(script_reply(R"({"error":"boom","warning":"w"})"), payload, error, &got));
    QCOMPARE(got, QStringLiteral("untouched"));
  }

  void textThatIsNotJsonNamesTheParserError_data() {
    QTest::addColumn<QByteArray>("reply");
    // An empty reply is a parse failure, not the null case, so it has a string that must still be
    // freed.
    QTest::newRow("empty text") << QByteArray("");
    QTest::newRow("bare number") << QByteArray("5");
    QTest::newRow("cut short") << QByteArray(R"({"ok":)");
  }
  void textThatIsNotJsonNamesTheParserError() {
    QFETCH(QByteArray, reply);
    QJsonValue payload;
    QString error;
    QVERIFY(!decodeFfiEnvelope(script_reply(reply.constData()), payload, error));
    // The prefix is 14 characters long, so a longer text proves that the parser's own description
    // follows it. The description itself is not compared.
    QVERIFY2(error.startsWith("bad ffi json: ") && error.size() > 14, qPrintable(error));
    QCOMPARE(script_free_string_calls(), 1);
  }

  void takeByteBufCopiesAndAlwaysReleases() {
    // The zero byte in the middle shows that the copy goes by the buffer's length; treating the
    // bytes as a C string would stop after two of the five.
    const char bytes[] = {'\xff', '\xd8', '\0', 'j', 'p'};
    QCOMPARE(takeByteBuf(script_bytes(bytes, sizeof bytes)), QByteArray(bytes, sizeof bytes));
    QCOMPARE(takeByteBuf(ByteBuf{nullptr, 0}), QByteArray());
    // Unlike a null string reply, a null buffer is handed back too, hence two calls for one real
    // buffer and one empty one.
    QCOMPARE(script_free_bytes_calls(), 2);
  }

  void buildsTheLibraryRequest_data() {
    QTest::addColumn<AppSettings>("settings");
    QTest::addColumn<bool>("fresh");
    QTest::addColumn<bool>("diag");
    QTest::addColumn<QString>("request");
    AppSettings local = localLibrary(QStringLiteral(" /srv/Calibre Library "));
    // The local library also has servers configured, and the expected text has no trace of them: a
    // local source sends only its folder and the flags. The spaces around the path must survive.
    local.SmbServers = smbLibrary().SmbServers;
    QTest::newRow("local") << local << false << false
                           << R"({"local_dir":" /srv/Calibre Library ","source":"local"})";
    QTest::newRow("local, fresh with diagnostics")
        << local << true << true << R"({"diag":"1","fresh":"1","local_dir":" /srv/Calibre Library ","source":"local"})";
    // Default settings ask for an SMB library, and every key is present with an empty value
    // instead of being left out.
    QTest::newRow("smb without a server") << AppSettings{} << false << false
                                          << R"({"domain":"","host":"","local_dir":"","pass":"","remote_dir":"",)"
                                             R"("share":"","source":"smb","user":""})";
    // Without a share the host is still named, but the user, domain and password that this server
    // does have are sent empty.
    AppSettings noShare = smbLibrary();
    noShare.SmbServers.first().Shares.clear();
    QTest::newRow("first server without a share")
        << noShare << false << false
        << R"({"domain":"","host":" nas ","local_dir":"","pass":"","remote_dir":"","share":"","source":"smb","user":""})";
    // The password is the one stored under " nas " with its spaces. The port of 1445 does not
    // appear in the request. Keys come out in alphabetical order, which lets the test compare the
    // text as a whole.
    QTest::newRow("first server and share only")
        << smbLibrary() << false << true
        << R"({"diag":"1","domain":"HOME","host":" nas ","local_dir":"","pass":"smb-pw","remote_dir":"Calibre",)"
           R"("share":"books","source":"smb","user":"reader"})";
    // The source is compared with its exact case: "Local" is not "local", so the request is for
    // SMB, and the configured folder is sent empty.
    AppSettings capital = smbLibrary();
    capital.LibrarySource = "Local";
    capital.LocalLibraryDir = "/books";
    QTest::newRow("Local written with a capital") << capital << true << false
                                                  << R"({"domain":"HOME","fresh":"1","host":" nas ","local_dir":"",)"
                                                     R"("pass":"smb-pw","remote_dir":"Calibre","share":"books",)"
                                                     R"("source":"smb","user":"reader"})";
  }
  void buildsTheLibraryRequest() {
    QFETCH(AppSettings, settings);
    QFETCH(bool, fresh);
    QFETCH(bool, diag);
    QFETCH(QString, request);
    QCOMPARE(settings.buildLibraryRequest(fresh, diag), request);
  }

  void handoffCallsSendTheAddressAndPassword() {
    // Both wrappers share one signature and one parameter format, so the loop holds them to the
    // same text.
    for (auto call : {&koboHandoffStatus, &koboHandoffInstall}) {
      script_next_reply(R"({"ok":{"installed":true,"code":0}})");
      const KoboReply reply = call(" 10.0.0.5", "p\"w");
      // The reply names no status, which reads as None and not as a failure; the result of a check
      // is in installed and code.
      QCOMPARE(int(reply.status), int(KoboStatus::None));
      QVERIFY(reply.installed);
      QCOMPARE(reply.code, 0);
      // The address goes out with its leading space, and the quote in the password is escaped.
      QCOMPARE(QByteArray(script_last_params()), QByteArray("{\"ip\":\" 10.0.0.5\",\"password\":\"p\\\"w\"}"));
    }
    // The loop ends with the install call, so this shows the two wrappers reach different
    // functions of the core.
    QCOMPARE(QByteArray(script_last_call()), "ffi_handoff_install");
    QCOMPARE(script_free_string_calls(), 2);
  }

  void openSendsTheBookIdAsAnInteger() {
    script_next_reply(R"({"ok":{"status":"opened","path":"/mnt/onboard/x.epub"}})");
    const qint64 id = 9007199254740993;  // 2^53 + 1: changed by a trip through a double
    const KoboReply reply =
        koboOpen(smbLibrary(), "10.0.0.5", QString::fromUtf8("Dune \"Messiah\" \xc3\xa9"), "Herbert, Frank", id);
    QCOMPARE(int(reply.status), int(KoboStatus::Opened));
    QCOMPARE(reply.path, "/mnt/onboard/x.epub");
    QCOMPARE(QByteArray(script_last_call()), "ffi_kobo_open");

    const QByteArray params = script_last_params();
    // Checked in the raw text, so that the test does not depend on how the parser reads so large a
    // number back.
    QVERIFY2(params.contains(R"("book_id":9007199254740993)"), params.constData());
    const QJsonObject sent = parseObject(params.constData());
    // keys() returns them sorted. "pass" belongs to the library's server and "password" to the
    // Kobo, and the two must not be swapped: the checks below give each its own value.
    QCOMPARE(sent.keys(), (QStringList{"author", "book_id", "domain", "host", "ip", "local_dir", "pass", "password",
                                       "remote_dir", "share", "source", "title", "user"}));
    QCOMPARE(sent.value("password"), "kobo-pw");
    QCOMPARE(sent.value("pass"), "smb-pw");
    QCOMPARE(sent.value("title"), QString::fromUtf8("Dune \"Messiah\" \xc3\xa9"));
    QCOMPARE(sent.value("book_id").toInteger(), id);
  }

  void syncSendsTheBookAndTheLibrary() {
    AppSettings local = localLibrary(QStringLiteral("/books"));
    // Diagnostics are switched on in the settings, yet the expected parameters contain no "diag"
    // key: the Kobo calls do not pass it on.
    local.DiagLogging = true;
    // Stored without spaces but asked for as " kobo.lan ": the Kobo password is found by the
    // trimmed address, while the address itself is sent as given. The SMB password, by contrast,
    // goes by the exact host name.
    local.setKoboPassword("kobo.lan", "pw");
    script_next_reply(R"({"ok":{"status":"missing","size_bytes":-1}})");
    const KoboReply reply = koboSync(local, " kobo.lan ", -7);
    QCOMPARE(int(reply.status), int(KoboStatus::Missing));
    QCOMPARE(reply.sizeBytes, -1);
    QCOMPARE(QByteArray(script_last_call()), "ffi_kobo_sync");
    QCOMPARE(QByteArray(script_last_params()),
             QByteArray(R"({"book_id":-7,"ip":" kobo.lan ","local_dir":"/books","password":"pw","source":"local"})"));
  }

  void eachKoboReplyIsReadOnce_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<qint64>("sizeBytes");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");  // path, else output
    // A field missing from the reply has a default that no real value is mistaken for: -1 for the
    // size and the exit code, empty for the texts.
    QTest::newRow("opened") << QByteArray(R"({"ok":{"status":"opened","path":"/mnt/onboard/a.epub","output":""}})")
                            << int(KoboStatus::Opened) << "" << qint64(-1) << -1 << "/mnt/onboard/a.epub";
    QTest::newRow("missing, with its size")
        << QByteArray(R"({"ok":{"status":"missing","message":"not there","predicted":"x","size_bytes":5000000}})")
        << int(KoboStatus::Missing) << "not there" << qint64(5000000) << -1 << "";
    QTest::newRow("ambiguous") << QByteArray(R"({"ok":{"status":"ambiguous","message":"two"}})")
                               << int(KoboStatus::Ambiguous) << "two" << qint64(-1) << -1 << "";
    QTest::newRow("failed on the device") << QByteArray(R"({"ok":{"status":"failed","message":"no","code":3}})")
                                          << int(KoboStatus::Failed) << "no" << qint64(-1) << 3 << "";
    QTest::newRow("fix already there") << QByteArray(R"({"ok":{"status":"already","output":"ok"}})")
                                       << int(KoboStatus::Already) << "" << qint64(-1) << -1 << "ok";
    QTest::newRow("fix installed") << QByteArray(R"({"ok":{"status":"installed","output":""}})")
                                   << int(KoboStatus::Installed) << "" << qint64(-1) << -1 << "";
    QTest::newRow("a check names no status") << QByteArray(R"({"ok":{"code":0,"installed":false,"output":"x"}})")
                                             << int(KoboStatus::None) << "" << qint64(-1) << 0 << "x";
    // Status names are matched by exact case, so "Opened" is not "opened" and reads as None.
    QTest::newRow("a status of no kind we know") << QByteArray(R"({"ok":{"status":"Opened"}})")
                                                 << int(KoboStatus::None) << "" << qint64(-1) << -1 << "";
    // The core's own error becomes a Failed reply, so callers need to look in one place only for a
    // failure, whether the device or the core reported it.
    QTest::newRow("the core's error") << QByteArray(R"({"error":"missing ip"})") << int(KoboStatus::Failed)
                                      << "missing ip" << qint64(-1) << -1 << "";
  }
  void eachKoboReplyIsReadOnce() {
    QFETCH(QByteArray, reply);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(qint64, sizeBytes);
    QFETCH(int, code);
    QFETCH(QString, text);
    // Goes through the same two steps as a real call: the envelope becomes an outcome object, then
    // the object becomes a reply.
    const KoboReply r = KoboReply::fromJson(decodeKoboReply(script_reply(reply.constData())));
    // Compared as int, so that a mismatch prints both numbers.
    QCOMPARE(int(r.status), status);
    QCOMPARE(r.message, message);
    QCOMPARE(r.sizeBytes, sizeBytes);
    QCOMPARE(r.code, code);
    QCOMPARE(r.path.isEmpty() ? r.output : r.path, text);
  }

  // A copy's progress: the byte counts are whole numbers cut toward zero, 0 beyond qint64's range.
  void theSyncProgressReadsItsNumbers_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<qlonglong>("done");
    QTest::addColumn<qlonglong>("total");
    QTest::addColumn<double>("connMs");
    // The total is 2^53 + 1, which a double cannot hold; it must arrive unchanged.
    QTest::newRow("under way") << QByteArray(R"({"ok":{"done":5,"total":9007199254740993,"t_conn_ms":12.5}})")
                               << 5LL << 9007199254740993LL << 12.5;
    // Cutting toward zero gives 5 for 5.9 and 0 for -0.5, where rounding would have made the first
    // 6.
    QTest::newRow("fractions") << QByteArray(R"({"ok":{"done":5.9,"total":-0.5}})") << 5LL << 0LL << 0.0;
    // 9.3e18 lies just above the largest qint64, about 9.22e18, so it reads as 0 and not as the
    // nearest limit. The time is a double and keeps its 1e300.
    QTest::newRow("beyond the range") << QByteArray(R"({"ok":{"done":1e300,"total":9.3e18,"t_conn_ms":1e300}})")
                                      << 0LL << 0LL << 1e300;
    QTest::newRow("the core's error") << QByteArray(R"({"error":"no copy"})") << 0LL << 0LL << 0.0;
    QTest::newRow("null reply") << QByteArray() << 0LL << 0LL << 0.0;
  }
  void theSyncProgressReadsItsNumbers() {
    QFETCH(QByteArray, reply);
    QFETCH(qlonglong, done);
    QFETCH(qlonglong, total);
    QFETCH(double, connMs);
    // A null pointer scripts a core that returns nothing; progress then reads as zeros, the same
    // as for an error.
    script_next_reply(reply.isNull() ? nullptr : reply.constData());
    const SyncProgress p = koboSyncProgress();
    QCOMPARE(QByteArray(script_last_call()), "ffi_sync_progress");
    QCOMPARE(p.done, done);
    QCOMPARE(p.total, total);
    QCOMPARE(p.connMs, connMs);
  }

  void aDeviceCommandSendsItsTimeLimit() {
    script_next_reply(R"({"ok":{"code":0,"output":"ok\n"}})");
    const KoboReply reply = koboExec("10.0.0.5", "pw", "echo ok", 6);
    QCOMPARE(QByteArray(script_last_call()), "ffi_kobo_exec");
    // The limit is sent as a JSON number, not as text.
    QCOMPARE(QByteArray(script_last_params()),
             QByteArray(R"({"cmd":"echo ok","ip":"10.0.0.5","password":"pw","timeout_secs":6})"));
    QCOMPARE(reply.output, "ok\n");
    QCOMPARE(reply.code, 0);
  }

  void koboReplyThatIsNotAnObjectIsAFailure_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("message");
    // The envelope itself is sound here, so there is no error text to pass on and the message is
    // empty.
    QTest::newRow("array payload") << QByteArray(R"({"ok":[1]})") << "";
    QTest::newRow("error from the core") << QByteArray(R"({"error":"missing ip"})") << "missing ip";
    QTest::newRow("null reply") << QByteArray() << "ffi returned null";
    QTest::newRow("broken envelope") << QByteArray("[]") << "bad ffi envelope";
  }
  void koboReplyThatIsNotAnObjectIsAFailure() {
    QFETCH(QByteArray, reply);
    QFETCH(QString, message);
    const QJsonObject outcome = decodeKoboReply(reply.isNull() ? nullptr : script_reply(reply.constData()));
    // The whole object is compared, so a failure has exactly these three keys, with the code at -1
    // whatever the cause. KoboReply::fromJson can therefore read it like any reply from the
    // device.
    QCOMPARE(outcome, (QJsonObject{{"status", "failed"}, {"message", message}, {"code", -1}}));
    QVERIFY(outcome.value("code").isDouble());
    QCOMPARE(script_free_string_calls(), reply.isNull() ? 0 : 1);
  }
};

// The guiless main gives the tests an event loop without a display, which is enough as nothing
// here paints.
QTEST_GUILESS_MAIN(BridgeTest)
#include "bridge_test.moc"
