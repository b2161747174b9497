/*
 * Words client failures as text and sorts such text back into error kinds by keyword. The two
 * halves depend on each other: the wording chosen in status_message and smb_client_error_text
 * decides what the keyword tests answer, and with that whether callers retry, so a message and the
 * keyword lists must be changed together.
 */
#include "smb/smb_errors.h"

#include <cerrno>
#include <cstring>
#include <span>

#include "base/utf8.h"

namespace shelvix {
namespace {

// Keywords in these lists must be lower case, because they are looked for in lowered text.
constexpr std::string_view kLoginKeywords[] = {"logon", "logon_failure", "access_denied", "auth"};
constexpr std::string_view kNotFoundKeywords[] = {
    "not found", "no such", "object_name", "object name", "object_path", "bad_netpath", "not_found", "status_"};
constexpr std::string_view kNetworkKeywords[] = {
    "timed out",       "timeout",         "broken pipe",            "connection reset", "connection refused",
    "network is down", "network is unreachable", "no route to host", "host is down",     "host is unreachable"};

bool contains_any(std::string_view lowered, std::span<const std::string_view> keywords) {
  for (auto k : keywords) {
    if (lowered.find(k) != std::string_view::npos) return true;
  }
  return false;
}

// The message for an errno the client reports for a known server status; null for others.
const char* status_message(int code) {
  switch (code) {
    case EACCES:
    case EPERM: return "logon failure or access denied (STATUS_LOGON_FAILURE, STATUS_ACCESS_DENIED)";
    case ENOENT: return "object name not found (STATUS_OBJECT_NAME_NOT_FOUND, STATUS_BAD_NETWORK_NAME)";
    case ENOTDIR: return "object path not found (STATUS_OBJECT_PATH_NOT_FOUND)";
    case EBUSY: return "sharing violation (STATUS_SHARING_VIOLATION)";
    // No status names below: "status_" would make these not-found errors.
    case ETIMEDOUT: return "timed out";
    case ECONNREFUSED: return "connection refused";
    case ECONNABORTED:
    case ECONNRESET:
    case EPIPE: return "connection reset";
    default: return nullptr;
  }
}

}  // namespace

bool is_sharing_error(std::string_view text) { return ascii_lower(text).find("sharing") != std::string::npos; }
bool is_login_error(std::string_view text) { return contains_any(ascii_lower(text), kLoginKeywords); }
bool is_network_error(std::string_view text) { return contains_any(ascii_lower(text), kNetworkKeywords); }

SmbError classify_smb_error(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  SmbError::Kind kind = SmbError::Kind::Network;
  // The order matters, as "status_" is a not-found keyword: STATUS_SHARING_VIOLATION and
  // STATUS_LOGON_FAILURE both contain it and have to be caught by the earlier tests. Text that
  // matches none of the three stays Network, even where is_network_error is false for it.
  if (lowered.find("sharing") != std::string::npos) {
    kind = SmbError::Kind::Sharing;
  } else if (contains_any(lowered, kLoginKeywords)) {
    kind = SmbError::Kind::Auth;
  } else if (contains_any(lowered, kNotFoundKeywords)) {
    kind = SmbError::Kind::NotFound;
  }
  return SmbError{kind, std::string(text)};
}

std::string smb_client_error_text(const SmbClientError& error) {
  const std::string code = std::to_string(error.code);
  switch (error.kind) {
    case SmbClientError::Kind::StartFailed:
      return "HelperStart { errno: " + code + " }: the SMB client could not be started";
    case SmbClientError::Kind::Ended:
      // The words "connection reset" make is_network_error true, so a fetch whose helper ended
      // gets a fresh connection.
      return "HelperEnded: connection reset, the SMB client process ended";
    case SmbClientError::Kind::Errno:
      break;
  }
  // The *_np lookups are thread-safe, unlike strerror.
  const char* name = strerrorname_np(error.code);
  const char* message = status_message(error.code);
  if (!message) message = strerrordesc_np(error.code);
  // ECONNREFUSED on Linux gives "Errno { code: 111, name: ECONNREFUSED }: connection refused".
  // Both lookups return null for an unknown number, hence the fallback words.
  return "Errno { code: " + code + ", name: " + (name ? name : "unknown") + " }: " +
         (message ? message : "unknown error");
}

}  // namespace shelvix
