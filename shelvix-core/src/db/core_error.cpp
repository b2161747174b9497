/*
 * Turns a library failure into the text a user reads. An SMB error is first mapped to a CoreError,
 * which keeps the lower layer's message but no place; core_error_display then chooses the wording
 * by kind and adds the place and, for some kinds, a settings hint. Neither step holds state, so
 * the text depends on the error's fields alone.
 */
#include "db/core_error.h"

#include <algorithm>

namespace shelvix {

namespace {

// A local library is a folder: its hint names the folder, not the SMB fields.
std::string place_hint(const std::string& at) {
  // The place text alone decides, so an empty one gets the SMB hint.
  return at.starts_with("file://") ? "Check the Local Calibre Path in Settings \u2192 Library Source."
                                   : "Check Settings \u2192 SMB server and Calibre path.";
}

constexpr std::uint64_t kMiB = 1 << 20;

}  // namespace

std::string core_error_display(const CoreError& e) {
  switch (e.kind) {
    case CoreError::Kind::Other:
      return e.detail;
    case CoreError::Kind::NotFound:
      return "Calibre database not found at " + e.at + ".\n" + place_hint(e.at) + "\n" + e.detail;
    case CoreError::Kind::Empty:
      return "The Calibre database" + (e.at.empty() ? std::string() : " at " + e.at) + " is an empty file.\n" +
             place_hint(e.at);
    case CoreError::Kind::LoginFailed:
      return "SMB login failed for " + e.at + ".\nCheck Settings \u2192 SMB user and password.\n" + e.detail;
    case CoreError::Kind::Unreachable:
      return "Could not reach the Calibre database at " + e.at + ".\n" + e.detail;
    case CoreError::Kind::TempFolder: {
      // Rounds up to whole MiB so the figure is never below the need: 5 MiB and one byte gives 6,
      // and a room of 0 still gives 1.
      const std::string mb = std::to_string(std::max<std::uint64_t>(1, (e.room + kMiB - 1) / kMiB));
      return "The temporary folder " + e.at +
             (e.detail.empty() ? " is too full for" : " could not take") +
             " the copy that reads the library as Calibre left it" + (e.detail.empty() ? "" : " (" + e.detail + ")") +
             ": the copy needs about " + mb + " MB there \u2014 free room in it, or point TMPDIR at a folder with room.";
    }
    // Leaves the switch for the shared return below, which also gives the function a value on
    // every path.
    case CoreError::Kind::Unreadable:
      break;
  }
  return "Calibre database unreadable: " + e.detail;
}

CoreError core_error_from_smb(SmbError e) {
  switch (e.kind) {
    case SmbError::Kind::Auth: return {CoreError::Kind::LoginFailed, {}, std::move(e.message)};
    case SmbError::Kind::NotFound: return {CoreError::Kind::NotFound, {}, std::move(e.message)};
    // An empty file has no lower-layer message worth keeping, so e.message is dropped.
    case SmbError::Kind::Empty: return CoreError::empty({});
    case SmbError::Kind::Sharing: return {CoreError::Kind::Unreachable, {}, "sharing violation: " + e.message};
    case SmbError::Kind::TooLarge: return CoreError::unreadable(std::move(e.message));
    case SmbError::Kind::Network: break;
  }
  return {CoreError::Kind::Unreachable, {}, std::move(e.message)};
}

}  // namespace shelvix
