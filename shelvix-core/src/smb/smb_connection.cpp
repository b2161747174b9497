/*
 * Turns a login and a share name into a connected SMB client, and builds the UNC paths and URLs
 * that client is given. Paths are put together as backslash text, checked by parse_unc, and only
 * then encoded as a URL. Credentials have to be set before connecting, because set_credentials
 * discards the client and the connected share. Failures travel as text up to
 * smb_connect_with_retry, which decides from the wording whether to try again and then sorts the
 * text into an SmbError.
 */
#include "smb/smb_connection.h"

#include <atomic>

#include "base/runtime.h"
#include "base/white_space.h"
#include "smb/smb_errors.h"
#include "smb/smb_limits.h"

namespace shelvix {
namespace {

std::atomic<std::uint64_t> connect_retries{0};

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte has to be unsigned: 0xC3 gives the digits 12 and 3, so "%C3", while a negative char
  // would index outside kHex.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

SmbConnection make_smb_connection(const SmbLogin& login) {
  SmbConnection c;
  c.host = login.host;
  c.user = login.user;
  c.password = login.password;
  c.domain = login.domain;
  return c;
}

Result<UncPath, std::string> parse_unc(std::string_view text) {
  auto bad = [text](const char* why) { return fail("bad UNC " + std::string(text) + ": " + why); };
  if (text.find('\0') != std::string_view::npos) return bad("NUL character in the path");
  if (text.substr(0, 2) != "\\\\") return bad("not a UNC path");
  std::string_view rest = text.substr(2);
  // "\\nas\media\a\b.txt" gives server "nas", share "media" and path "a\b.txt". With no further
  // backslash the server takes all the text, the rest is empty, and the share check fails.
  const auto server_end = rest.find('\\');
  UncPath unc;
  unc.server = rest.substr(0, server_end);
  if (unc.server.empty()) return bad("no server name");
  rest = server_end == std::string_view::npos ? std::string_view() : rest.substr(server_end + 1);
  const auto share_end = rest.find('\\');
  unc.share = rest.substr(0, share_end);
  if (unc.share.empty()) return bad("no share name");
  if (share_end != std::string_view::npos) unc.path = rest.substr(share_end + 1);
  return unc;
}

Result<UncPath, std::string> build_unc_path(std::string_view host, std::string_view share, std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  const auto first = p.find_first_not_of('\\');
  // "/a/b/" is "\a\b\" by now; first is 1 and the last kept index 3, so 3 characters remain:
  // "a\b". A path of nothing but slashes becomes empty and means the share root.
  p = first == std::string::npos ? std::string() : p.substr(first, p.find_last_not_of('\\') - first + 1);
  std::string text = "\\\\" + std::string(host) + "\\" + std::string(share);
  if (!p.empty()) text += "\\" + p;
  return parse_unc(text);
}

std::string smb_url(const UncPath& unc) {
  std::string url = "smb://" + percent_encode(unc.server) + "/" + percent_encode(unc.share);
  if (unc.path.empty()) return url;
  std::string_view rest = unc.path;
  for (;;) {
    const auto end = rest.find('\\');
    url += "/" + percent_encode(rest.substr(0, end));
    // The last component has to return here: npos + 1 wraps to 0, so remove_prefix would drop
    // nothing and the loop would never end.
    if (end == std::string_view::npos) return url;
    rest.remove_prefix(end + 1);
  }
}

std::string smb_login_name(std::string_view user, std::string_view domain) {
  const auto d = trim_white_space(domain);
  if (d.empty()) return std::string(user);
  return std::string(d) + "\\" + std::string(user);
}

SmbClient& ensure_client(SmbConnection& connection) {
  if (!connection.client) connection.client = std::make_unique<SmbClient>();
  return *connection.client;
}

void set_credentials(SmbConnection& connection, std::string_view user, std::string_view password,
                     std::string_view domain) {
  connection.user = user;
  connection.password = password;
  connection.domain = domain;
  // The client and the share are dropped together, since the readers take a set share to mean that
  // the client is connected to it.
  connection.client = std::make_unique<SmbClient>();
  connection.share.reset();
}

asio::awaitable<Result<SmbDone, std::string>> connect_share(SmbConnection& connection, std::string_view share) {
  auto unc = build_unc_path(connection.host, share, "");
  if (!unc) co_return fail(std::move(unc.error()));
  // The login name splits at its first backslash into the NTLM domain and user.
  const std::string login = smb_login_name(connection.user, connection.domain);
  // With domain "A" and user "B\c" the login is "A\B\c", which splits into workgroup "A" and user
  // "B\c". A blank domain lets a user given as "CORP\bob" supply its own.
  const auto cut = login.find('\\');
  const std::string workgroup = cut == std::string::npos ? std::string() : login.substr(0, cut);
  const std::string user = cut == std::string::npos ? login : login.substr(cut + 1);
  auto done = co_await ensure_client(connection).connect(smb_url(*unc), workgroup, user, connection.password);
  if (!done) co_return fail(smb_client_error_text(done.error()));
  // Set only after success; a failed connect leaves the earlier value in place.
  connection.share = std::string(share);
  co_return SmbDone{};
}

std::uint64_t smb_connect_retries() { return connect_retries.load(); }

void smb_connect_once(SmbConnection& connection, std::string_view user, std::string_view password,
                      std::string_view domain) {
  set_credentials(connection, user, password, domain);
}

// The share is taken by value so that the coroutine owns the text both attempts view, even across
// the pause.
asio::awaitable<Result<SmbDone, SmbError>> smb_connect_with_retry(SmbConnection& connection, std::string share) {
  auto first = co_await connect_share(connection, share);
  if (first) co_return SmbDone{};
  // Other failures, such as a refused login, return at once: the same credentials are not sent a
  // second time.
  if (!is_network_error(first.error())) co_return fail(classify_smb_error(first.error()));
  ++connect_retries;
  co_await pause_for(smb_timings().connect_retry_pause);
  auto second = co_await connect_share(connection, share);
  if (second) co_return SmbDone{};
  co_return fail(classify_smb_error(second.error()));
}

}  // namespace shelvix
