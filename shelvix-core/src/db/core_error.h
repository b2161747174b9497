// The error of the core's library work, with the exact texts the user sees.
#pragma once

#include <string>

#include "smb/smb_types.h"

namespace shelvix {

struct CoreError {
  // Empty: metadata.db is there and holds no byte.
  enum class Kind { Other, NotFound, LoginFailed, Unreachable, Unreadable, Empty };
  Kind kind = Kind::Other;
  std::string at;      // NotFound, LoginFailed, Unreachable, Empty: the place tried
  std::string detail;  // the lower layer's message; the whole text for Other
  // Unreadable because the database engine found the bytes malformed (no database, or a
  // damaged one), rather than a statement that could not run on sound bytes.
  bool malformed = false;

  static CoreError other(std::string message) { return {Kind::Other, {}, std::move(message)}; }
  static CoreError not_found(std::string at, std::string detail) { return {Kind::NotFound, std::move(at), std::move(detail)}; }
  static CoreError unreadable(std::string detail) { return {Kind::Unreadable, {}, std::move(detail)}; }
  static CoreError empty(std::string at) { return {Kind::Empty, std::move(at), {}}; }

  // True for the kinds that name a place.
  bool has_place() const {
    return kind == Kind::NotFound || kind == Kind::LoginFailed || kind == Kind::Unreachable || kind == Kind::Empty;
  }
};

std::string core_error_display(const CoreError& e);
CoreError core_error_from_smb(SmbError e);

}  // namespace shelvix
