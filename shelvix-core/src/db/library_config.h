// How a request's LibraryConfig names its library: a local folder or an SMB share. Pure
// routines: no file, no network.
#pragma once

#include <string>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "smb/smb_types.h"

namespace shelvix {

struct SmbSource {
  std::string host;
  std::string share;
  std::string calibre_path;   // inside the share, no leading or trailing "/"
  std::string metadata_path;  // calibre_path + "/metadata.db", or "metadata.db"
  SmbLogin login;
};

struct LocalLibrary {
  std::string folder;
};

using LibraryLocation = std::variant<LocalLibrary, SmbSource>;

inline constexpr const char* kNoLocalFolder = "not configured: no local library folder";

Result<LibraryLocation, std::string> parse_library_source(const Json& config);
SmbSource build_smb_source(std::string host, std::string share, const std::string& remote_dir, std::string user,
                           std::string pass, std::string domain);
// Holds the password in the clear: compared in memory only, never written or logged.
std::string library_cache_key(const Json& config);
std::string book_folder_path(const LibraryLocation& location, const std::string& stored);

// "fresh" and "diag" count only as the string "1".
bool config_flag(const Json& config, const char* key);

}  // namespace shelvix
