// The error of the core's library work, with the exact texts the user sees.
#pragma once

#include <cstdint>
#include <string>

#include "smb/smb_types.h"

namespace shelvix {

struct CoreError {
  // Empty: metadata.db is there and holds no byte. TempFolder: the temporary folder could not
  // take the private copy the library is read from as its writer left it (a sound library).
  enum class Kind { Other, NotFound, LoginFailed, Unreachable, Unreadable, Empty, TempFolder };
  Kind kind = Kind::Other;
  std::string at;      // NotFound, LoginFailed, Unreachable, Empty: the place tried; TempFolder: the folder
  std::string detail;  // the lower layer's message; the whole text for Other; for TempFolder the
                       // system's reason, empty when the folder is full
  // Unreadable because the database engine found the bytes malformed (no database, or a
  // damaged one), rather than a statement that could not run on sound bytes.
  bool malformed = false;
  std::uint64_t room = 0;  // TempFolder: the bytes the copy needs there

  static CoreError other(std::string message) { return {Kind::Other, {}, std::move(message)}; }
  static CoreError not_found(std::string at, std::string detail) { return {Kind::NotFound, std::move(at), std::move(detail)}; }
  static CoreError unreadable(std::string detail) { return {Kind::Unreadable, {}, std::move(detail)}; }
  static CoreError empty(std::string at) { return {Kind::Empty, std::move(at), {}}; }
  static CoreError temp_folder(std::string folder, std::uint64_t room, std::string reason) {
    return {Kind::TempFolder, std::move(folder), std::move(reason), false, room};
  }

  // True for the kinds that name a place.
  bool has_place() const {
    return kind == Kind::NotFound || kind == Kind::LoginFailed || kind == Kind::Unreachable || kind == Kind::Empty;
  }
};

std::string core_error_display(const CoreError& e);
CoreError core_error_from_smb(SmbError e);

}  // namespace shelvix
