// The SMB source's rules that need no server: classification, client error texts, UNC paths
// and client URLs, login names, chunk counts and the pool's eviction on a given clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "smb/smb_connection.h"
#include "smb/smb_errors.h"
#include "smb/smb_limits.h"
#include "smb/smb_pool.h"
#include "smb/smb_read.h"

namespace shelvix {
namespace {

using Kind = SmbError::Kind;
using namespace std::chrono_literals;

// One row gives an error text and what three separate functions must make of it. The expected kind
// and the two flags are independent: STATUS_IO_TIMEOUT is NotFound by kind and still counts as a
// network error.
struct ClassifyCase {
  const char* name;
  std::string text;
  // Network is also the fallback kind: the empty text and "not a file" get it although
  // is_network_error says false for both. A caller can't read "worth another try" from the kind
  // alone.
  Kind kind;
  bool network;
  bool login;
};

class Classify : public ::testing::TestWithParam<ClassifyCase> {};

// The message must come back byte for byte, so matching in any letter case may not alter the
// stored text. The same text then goes to both predicates, which take the raw string and not the
// classified error.
TEST_P(Classify, PicksTheKindByKeywordAndKeepsTheTextExactly) {
  const auto& c = GetParam();
  SmbError e = classify_smb_error(c.text);
  EXPECT_EQ(e.kind, c.kind);
  EXPECT_EQ(e.message, c.text);
  EXPECT_EQ(is_network_error(c.text), c.network);
  EXPECT_EQ(is_login_error(c.text), c.login);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Classify,
    ::testing::Values(
        ClassifyCase{"empty", "", Kind::Network, false, false},
        ClassifyCase{"sharing_mixed_case", "Sharing Violation", Kind::Sharing, false, false},
        ClassifyCase{"sharing_upper", "SHARING", Kind::Sharing, false, false},
        ClassifyCase{"sharing_beats_logon", "sharing logon", Kind::Sharing, false, true},
        ClassifyCase{"logon_beats_not_found", "logon not found", Kind::Auth, false, true},
        ClassifyCase{"auth_inside_author", "author", Kind::Auth, false, true},
        ClassifyCase{"logon_failure_words", "Logon Failure", Kind::Auth, false, true},
        ClassifyCase{"access_denied_blank_is_no_keyword", "Access Denied", Kind::Network, false, false},
        ClassifyCase{"access_denied_underscore", "ACCESS_DENIED", Kind::Auth, false, true},
        ClassifyCase{"object_name_not_found", "Object Name Not Found", Kind::NotFound, false, false},
        ClassifyCase{"status_wrong_password", "STATUS_WRONG_PASSWORD", Kind::NotFound, false, false},
        ClassifyCase{"status_io_timeout", "STATUS_IO_TIMEOUT", Kind::NotFound, true, false},
        ClassifyCase{"network_and_login", "logon failure after connection reset", Kind::Auth, true, true},
        ClassifyCase{"chunk_timeout", "chunk read timed out after 10s (chunk 3/4, 3145729 bytes)", Kind::Network,
                     true, false},
        ClassifyCase{"short_read", "short read: 10 of 20 bytes", Kind::Network, false, false},
        ClassifyCase{"non_ascii_left_alone", "\xC3\x89" "CHEC LOGON", Kind::Auth, false, true},
        ClassifyCase{"dotted_capital_i_not_folded", "SHAR\xC4\xB0NG", Kind::Network, false, false},
        ClassifyCase{"no_route", "No route to host", Kind::Network, true, false},
        ClassifyCase{"not_a_file", "not a file", Kind::Network, false, false},
        ClassifyCase{"bad_unc", "bad UNC \\\\\\x: no server name", Kind::Network, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Ties a client error to its exact text and then to what the classifier reads out of that text.
// The wording is therefore part of the behaviour: a changed word can change the kind or the
// network flag.
struct ClientTextCase {
  const char* name;
  SmbClientError error;
  std::string text;
  Kind kind;
  bool network;
};

class ClientErrorText : public ::testing::TestWithParam<ClientTextCase> {};

// The generated text, not the expected one, is passed on to classify_smb_error and
// is_network_error, so the test covers the two steps joined together.
TEST_P(ClientErrorText, CarriesTheStatusSoTheKindAndRetryComeOutRight) {
  const auto& c = GetParam();
  const std::string text = smb_client_error_text(c.error);
  EXPECT_EQ(text, c.text);
  EXPECT_EQ(classify_smb_error(text).kind, c.kind);
  EXPECT_EQ(is_network_error(text), c.network);
}

using CK = SmbClientError::Kind;
// The errno numbers inside the texts are Linux's, such as 110 for ETIMEDOUT. The connection rows
// carry no STATUS_ name; the table above shows STATUS_IO_TIMEOUT coming out as NotFound, so adding
// one could move them away from Network. ENOENT means two things here: as an Errno it is a missing
// object, while as StartFailed it is a client that did not start, which is neither NotFound nor a
// network error. EINVAL and the unknown 9999 fall back to the Network kind with the flag false.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientErrorText,
    ::testing::Values(
        ClientTextCase{"wrong_password", {CK::Errno, EACCES},
                       "Errno { code: 13, name: EACCES }: logon failure or access denied (STATUS_LOGON_FAILURE, "
                       "STATUS_ACCESS_DENIED)",
                       Kind::Auth, false},
        ClientTextCase{"eperm", {CK::Errno, EPERM},
                       "Errno { code: 1, name: EPERM }: logon failure or access denied (STATUS_LOGON_FAILURE, "
                       "STATUS_ACCESS_DENIED)",
                       Kind::Auth, false},
        ClientTextCase{"missing", {CK::Errno, ENOENT},
                       "Errno { code: 2, name: ENOENT }: object name not found (STATUS_OBJECT_NAME_NOT_FOUND, "
                       "STATUS_BAD_NETWORK_NAME)",
                       Kind::NotFound, false},
        ClientTextCase{"not_dir", {CK::Errno, ENOTDIR},
                       "Errno { code: 20, name: ENOTDIR }: object path not found (STATUS_OBJECT_PATH_NOT_FOUND)",
                       Kind::NotFound, false},
        ClientTextCase{"sharing", {CK::Errno, EBUSY},
                       "Errno { code: 16, name: EBUSY }: sharing violation (STATUS_SHARING_VIOLATION)", Kind::Sharing,
                       false},
        ClientTextCase{"timed_out", {CK::Errno, ETIMEDOUT}, "Errno { code: 110, name: ETIMEDOUT }: timed out",
                       Kind::Network, true},
        ClientTextCase{"refused", {CK::Errno, ECONNREFUSED},
                       "Errno { code: 111, name: ECONNREFUSED }: connection refused", Kind::Network, true},
        ClientTextCase{"aborted", {CK::Errno, ECONNABORTED},
                       "Errno { code: 103, name: ECONNABORTED }: connection reset", Kind::Network, true},
        ClientTextCase{"reset", {CK::Errno, ECONNRESET}, "Errno { code: 104, name: ECONNRESET }: connection reset",
                       Kind::Network, true},
        ClientTextCase{"pipe", {CK::Errno, EPIPE}, "Errno { code: 32, name: EPIPE }: connection reset", Kind::Network,
                       true},
        ClientTextCase{"host_down_by_system_text", {CK::Errno, EHOSTDOWN},
                       "Errno { code: 112, name: EHOSTDOWN }: Host is down", Kind::Network, true},
        ClientTextCase{"bad_path_not_retried", {CK::Errno, EINVAL},
                       "Errno { code: 22, name: EINVAL }: Invalid argument", Kind::Network, false},
        ClientTextCase{"unknown_errno", {CK::Errno, 9999}, "Errno { code: 9999, name: unknown }: unknown error",
                       Kind::Network, false},
        ClientTextCase{"helper_missing", {CK::StartFailed, ENOENT},
                       "HelperStart { errno: 2 }: the SMB client could not be started", Kind::Network, false},
        ClientTextCase{"helper_crashed", {CK::Ended, 0},
                       "HelperEnded: connection reset, the SMB client process ended", Kind::Network, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds the three input parts, the path expected after parsing and the URL expected from the
// parsed result. Inside the share the path uses backslashes, in the URL forward slashes.
struct UncCase {
  const char* name;
  std::string host, share, path;
  std::string unc_path;  // the parsed path inside the share
  std::string url;
};

class UncPaths : public ::testing::TestWithParam<UncCase> {};

// Server and share must come out exactly as given; only the path is normalised. The ASSERT stops
// the test before a failed result is dereferenced.
TEST_P(UncPaths, BuildTheParsedPathAndAnEncodedUrl) {
  const auto& c = GetParam();
  auto unc = build_unc_path(c.host, c.share, c.path);
  ASSERT_TRUE(unc.ok()) << unc.error();
  EXPECT_EQ(unc->server, c.host);
  EXPECT_EQ(unc->share, c.share);
  EXPECT_EQ(unc->path, c.unc_path);
  EXPECT_EQ(smb_url(*unc), c.url);
}

// Separators at both ends of the path are dropped, but doubled ones inside stay: "a//b" becomes
// a\\b and is a//b again in the URL. Encoding happens per part, so a slash within the share turns
// into %2F and can't start a new path segment. A percent sign is itself encoded, %41 to %2541, so
// that decoding the URL once gives the file's real name and not "A". In the host, @ and : are
// encoded too, which keeps "me@nas:139" from being read as a login and a port.
INSTANTIATE_TEST_SUITE_P(
    Table, UncPaths,
    ::testing::Values(
        UncCase{"share_only", "nas", "books", "", "", "smb://nas/books"},
        UncCase{"file", "nas", "books", "Calibre/Library/metadata.db", "Calibre\\Library\\metadata.db",
                "smb://nas/books/Calibre/Library/metadata.db"},
        UncCase{"separators_only", "nas", "books", "/\\//", "", "smb://nas/books"},
        UncCase{"ends_trimmed", "nas", "books", "/Calibre/", "Calibre", "smb://nas/books/Calibre"},
        UncCase{"backslashes_as_slashes", "nas", "books", "\\a\\b.db", "a\\b.db", "smb://nas/books/a/b.db"},
        UncCase{"doubled_inside_kept", "nas", "books", "a//b", "a\\\\b", "smb://nas/books/a//b"},
        UncCase{"slash_in_share_untouched", "nas", "bo/oks", "x", "x", "smb://nas/bo%2Foks/x"},
        UncCase{"percent_is_encoded", "nas", "books", "odd/%41.txt", "odd\\%41.txt", "smb://nas/books/odd/%2541.txt"},
        UncCase{"marks_and_non_ascii", "nas", "my books", "a b#;\xC3\xBC+.txt", "a b#;\xC3\xBC+.txt",
                "smb://nas/my%20books/a%20b%23%3B%C3%BC%2B.txt"},
        UncCase{"host_cannot_carry_a_login", "me@nas:139", "s", "f", "f", "smb://me%40nas%3A139/s/f"}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST may share the name UncPaths with the fixture because the parameterised cases run
// under Table/UncPaths. The expected errors quote the whole assembled UNC: an empty server leaves
// three backslashes before "books". The NUL row needs an explicit length of 3 and a separately
// added '\0', since a conversion from a C string would stop at the NUL.
TEST(UncPaths, RefusesTextsWithoutServerOrShareAndNulBytes) {
  struct Case {
    std::string host, share, path, error;
  } cases[] = {
      {"", "books", "", "bad UNC \\\\\\books: no server name"},
      {"nas", "", "x", "bad UNC \\\\nas\\\\x: no share name"},
      {"nas", "books", std::string("a\0b", 3),
       std::string("bad UNC \\\\nas\\books\\a") + '\0' + "b: NUL character in the path"},
  };
  for (const auto& c : cases) {
    auto unc = build_unc_path(c.host, c.share, c.path);
    ASSERT_FALSE(unc.ok()) << c.error;
    EXPECT_EQ(unc.error(), c.error);
  }
  // The parser itself wants leading backslashes. Forward slashes are converted only for the path
  // part handed to build_unc_path.
  EXPECT_EQ(parse_unc("//nas/books").error(), "bad UNC //nas/books: not a UNC path");
}

// Only the domain is trimmed, including Unicode spaces, and a domain that is blank after trimming
// adds no backslash. The user keeps its own blanks, and an empty user still yields "CORP\".
TEST(LoginName, JoinsATrimmedDomainAndTheUserAsGiven) {
  struct Case {
    const char* user;
    const char* domain;
    const char* login;
  } cases[] = {
      {"alice", "", "alice"},
      {"alice", "   ", "alice"},
      {"alice", " CORP ", "CORP\\alice"},
      {"", "CORP", "CORP\\"},
      {" alice ", "CORP", "CORP\\ alice "},
      {"alice", "\xE3\x80\x80" "CORP\xC2\xA0\t", "CORP\\alice"},  // ideographic and no-break spaces
      {"alice", "\xE3\x80\x80", "alice"},
  };
  for (const auto& c : cases) EXPECT_EQ(smb_login_name(c.user, c.domain), c.login) << c.domain;
}

// The count rounds up: 3145729 is three times 1048576 plus one byte, hence 4 chunks, and 100000000
// bytes are about 95.4 chunks, hence 96. An empty file needs none.
TEST(ChunkedRead, CountsChunksOfOneMebibyte) {
  struct Case {
    std::uint64_t size, chunks;
  } cases[] = {{0, 0}, {1, 1}, {1048576, 1}, {1048577, 2}, {3145729, 4}, {100000000, 96}};
  for (const auto& c : cases) EXPECT_EQ(smb_chunk_count(c.size), c.chunks) << c.size;
}

// The "10s" form is the one that appears in the chunk timeout text of the classification table.
TEST(ChunkedRead, NamesItsTimeLimitInSecondsOrMilliseconds) {
  EXPECT_EQ(SmbTimings{}.chunk_limit, 10s);
  EXPECT_EQ(duration_text(10s), "10s");
  EXPECT_EQ(duration_text(250ms), "250ms");
}

TEST(SmbTimings, DefaultsAreTheSourcesOwnLimits) {
  SmbTimings t;
  EXPECT_EQ(t.sharing_pause, 1s);
  EXPECT_EQ(t.connect_retry_pause, 800ms);
  EXPECT_EQ(t.pool_idle_limit, 90s);
}

// The pool over plain numbers standing for connections, on a clock the test sets.
const MonoClock::time_point t0{};
// Equals the default pool_idle_limit checked above, but is passed in explicitly, so the pool tests
// would not follow a change of that default.
constexpr auto kIdle = 90s;

// The limit is exclusive: 89.9 s is kept and exactly 90 s is not. A clock reading five seconds
// before the return time counts as fresh. The count is of connections already kept, so 7 leaves
// room for one more and 8 does not.
TEST(PoolEviction, KeepsConnectionsIdleForLessThanTheLimitAndAtMostEightPerKey) {
  struct Case {
    MonoClock::duration idle;
    std::size_t kept;
    bool keep;
  } cases[] = {{0s, 0, true},     {89900ms, 0, true}, {90s, 0, false}, {-5s, 0, true},
               {10s, 7, true},    {10s, 8, false},    {120s, 8, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(keep_idle_connection(t0 + 100s, t0 + 100s + c.idle, c.kept, kIdle), c.keep)
        << c.idle.count() << " " << c.kept;
  }
}

// Builds equal keys on each call, so the tests also show that lookups go by the key's value. Only
// the password varies through the argument.
PoolKey key(std::string password = "pw") { return PoolKey{"nas", "books", "u", "", std::move(password)}; }

// At 130 s the three have been idle for 120, 80 and 30 s. The newest, 100, is handed out, 10 is
// past the limit and evicted, and 50 stays for the next call, when it has been idle for 81 s.
TEST(PoolEviction, TakesTheNewestUsableKeepsTheOthersAndEvictsTheStale) {
  IdlePool<int> pool;
  EXPECT_FALSE(pool.put(key(), 10, t0 + 10s));
  EXPECT_FALSE(pool.put(key(), 50, t0 + 50s));
  EXPECT_FALSE(pool.put(key(), 100, t0 + 100s));
  auto found = pool.take(key(), t0 + 130s, kIdle);
  EXPECT_EQ(found.chosen, 100);
  EXPECT_EQ(found.evicted, std::vector<int>{10});
  EXPECT_EQ(pool.idle_count(key()), 1u);
  auto next = pool.take(key(), t0 + 131s, kIdle);
  EXPECT_EQ(next.chosen, 50);
  EXPECT_TRUE(next.evicted.empty());
  EXPECT_FALSE(pool.take(key(), t0 + 132s, kIdle).chosen);
}

TEST(PoolEviction, AFirstLookupIsAMissAndAReturnedConnectionIsAHit) {
  IdlePool<int> pool;
  auto miss = pool.take(key(), t0, kIdle);
  EXPECT_FALSE(miss.chosen);
  EXPECT_TRUE(miss.evicted.empty());
  pool.put(key(), 1, t0 + 1s);
  EXPECT_EQ(pool.idle_count(key()), 1u);
  auto hit = pool.take(key(), t0 + 60s, kIdle);
  EXPECT_EQ(hit.chosen, 1);
  EXPECT_TRUE(hit.evicted.empty());
}

// At 91 s the entries have been idle for 91 and 90 s, and both are stale because the limit is
// exclusive. The evicted ones are listed newest first and are handed to the caller, no longer
// counted by the pool.
TEST(PoolEviction, AllStaleMeansAMissThatClosesThemAll) {
  IdlePool<int> pool;
  pool.put(key(), 1, t0);
  pool.put(key(), 2, t0 + 1s);
  auto found = pool.take(key(), t0 + 91s, kIdle);
  EXPECT_FALSE(found.chosen);
  EXPECT_EQ(found.evicted, (std::vector<int>{2, 1}));
  EXPECT_EQ(pool.idle_count(key()), 0u);
}

// An empty result from put means the connection was kept. The ninth comes straight back even
// though it is newer than the eight held. With equal return times the last one put in is taken
// first, hence 7.
TEST(PoolEviction, AReleaseIntoAFullListGivesTheConnectionBackUnkept) {
  IdlePool<int> pool;
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(pool.put(key(), i, t0));
  EXPECT_EQ(pool.put(key(), 8, t0 + 1s), 8);
  EXPECT_EQ(pool.idle_count(key()), 8u);
  // Beyond the newest, a lookup keeps at most eight: here all seven others.
  auto found = pool.take(key(), t0 + 2s, kIdle);
  EXPECT_EQ(found.chosen, 7);
  EXPECT_TRUE(found.evicted.empty());
  EXPECT_EQ(pool.idle_count(key()), 7u);
}

// The last lookup proves that the two misses left the other key's connection in place.
TEST(PoolEviction, KeysDifferingInHostCaseOrPasswordShareNothing) {
  IdlePool<int> pool;
  pool.put(key("a"), 1, t0);
  EXPECT_FALSE(pool.take(key("b"), t0, kIdle).chosen);
  PoolKey upper = key("a");
  upper.host = "NAS";
  EXPECT_FALSE(pool.take(upper, t0, kIdle).chosen);
  EXPECT_EQ(pool.take(key("a"), t0, kIdle).chosen, 1);
}

}  // namespace
}  // namespace shelvix
