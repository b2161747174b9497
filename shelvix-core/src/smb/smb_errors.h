// How the SMB source reads its own failure texts: the four kinds by keyword, the two retry
// tests, and the text of a failure of the SMB client. Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "smb/smb_types.h"

namespace shelvix {

SmbError classify_smb_error(std::string_view text);
bool is_network_error(std::string_view text);
bool is_login_error(std::string_view text);
// A file held open by another program: waited out and read again.
bool is_sharing_error(std::string_view text);

// A failure of the SMB client, as its helper process reports it.
struct SmbClientError {
  enum class Kind {
    Errno,        // the client library failed with `code`
    StartFailed,  // the helper process could not be started (errno `code`)
    Ended,        // the helper process ended or broke the pipe
  };
  Kind kind = Kind::Errno;
  int code = 0;
};

// "<diagnostic form>: <message>". Each errno the client is known to report is worded after
// the server status it stands for, so the keyword tests above sort it right.
std::string smb_client_error_text(const SmbClientError& error);

}  // namespace shelvix
