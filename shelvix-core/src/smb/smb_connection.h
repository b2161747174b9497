// One connection to one share: its record, the UNC paths and client URLs built for it, and
// the connect with one retry after a network failure. A connection has one owner at a time;
// nothing here keeps state of its own.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "smb/smb_client.h"
#include "smb/smb_types.h"

namespace shelvix {

struct SmbConnection {
  std::string host;
  std::string user;
  std::string password;  // handed only to the SMB client, never logged or shown
  std::string domain;
  std::optional<std::string> share;  // the share connected last
  std::unique_ptr<SmbClient> client;
};

using SmbDone = std::monostate;

// An unconnected connection: no share, no client object.
SmbConnection make_smb_connection(const SmbLogin& login);

// A parsed UNC path: server, share and the path inside it (parts joined by backslashes).
struct UncPath {
  std::string server, share, path;
};

// The client's UNC parser: "\\server\share[\path]" with a server and a share.
Result<UncPath, std::string> parse_unc(std::string_view text);
// Slashes become backslashes and backslashes at both ends of `path` go; fails "bad UNC ...".
Result<UncPath, std::string> build_unc_path(std::string_view host, std::string_view share, std::string_view path);
// The client's URL for a UNC path, every component percent-encoded, so that no name can
// change what the URL means (an unencoded "%41" would open "A").
std::string smb_url(const UncPath& unc);
// "DOMAIN\user" with the domain trimmed of Unicode white space, or the user alone.
std::string smb_login_name(std::string_view user, std::string_view domain);

SmbClient& ensure_client(SmbConnection& connection);
// New credentials (an absent one is empty): a new client object, which ends the old one's
// session and TCP connection, and no connected share.
void set_credentials(SmbConnection& connection, std::string_view user, std::string_view password,
                     std::string_view domain);
asio::awaitable<Result<SmbDone, std::string>> connect_share(SmbConnection& connection, std::string_view share);

// Prepares the connection; sends nothing and never fails.
void smb_connect_once(SmbConnection& connection, std::string_view user, std::string_view password,
                      std::string_view domain);
// Connects the share; a network failure earns one more attempt after a pause.
asio::awaitable<Result<SmbDone, SmbError>> smb_connect_with_retry(SmbConnection& connection, std::string share);
// The second attempts begun so far in this process: tests tell a retry by it.
std::uint64_t smb_connect_retries();

}  // namespace shelvix
