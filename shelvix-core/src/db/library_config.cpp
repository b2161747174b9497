/*
 * Reads a request's config into a local or SMB location, and derives from it the cache key and the
 * full path of a book's folder. parse_library_source rejects unusable paths first and hands the
 * SMB parts to build_smb_source, which normalises the remote folder. book_folder_path relies on
 * that form when it joins the pieces with single slashes.
 */
#include "db/library_config.h"

#include <optional>
#include <utility>

namespace shelvix {

namespace {

// The file system and libsmbclient take C texts: a NUL would cut the path there.
std::optional<std::string> nul_in(std::string_view text, const char* what) {
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  return "bad path: " + std::string(what) + " holds a NUL";
}

}  // namespace

Result<LibraryLocation, std::string> parse_library_source(const Json& config) {
  // Any source other than "local" is read as SMB.
  if (json_text(config, "source") == "local") {
    std::string folder = json_text(config, "local_dir");
    if (folder.empty()) return fail(std::string(kNoLocalFolder));
    if (auto bad = nul_in(folder, "the local library folder")) return fail(std::move(*bad));
    return LibraryLocation{LocalLibrary{std::move(folder)}};
  }
  std::string host = json_text(config, "host"), share = json_text(config, "share");
  const std::string remote_dir = json_text(config, "remote_dir");
  // These are views into host and share, so the checks must finish before the strings are moved
  // below.
  const std::pair<std::string_view, const char*> parts[] = {
      {host, "the SMB host"}, {share, "the SMB share"}, {remote_dir, "the Calibre path"}};
  for (auto [text, what] : parts) {
    if (auto bad = nul_in(text, what)) return fail(std::move(*bad));
  }
  return LibraryLocation{build_smb_source(std::move(host), std::move(share), remote_dir, json_text(config, "user"),
                                          json_text(config, "pass"), json_text(config, "domain"))};
}

SmbSource build_smb_source(std::string host, std::string share, const std::string& remote_dir, std::string user,
                           std::string pass, std::string domain) {
  // Strips slashes at both ends only: "/a/b/" has first 1 and last 3, giving "a/b". A path of
  // slashes alone becomes empty, meaning the root of the share.
  const auto first = remote_dir.find_first_not_of('/');
  std::string calibre = first == std::string::npos ? std::string() : remote_dir.substr(first, remote_dir.find_last_not_of('/') - first + 1);
  SmbSource s;
  s.metadata_path = calibre.empty() ? "metadata.db" : calibre + "/metadata.db";
  s.calibre_path = std::move(calibre);
  // The login takes its own copy of host, so this must come before host is moved.
  s.login = {host, std::move(user), std::move(pass), std::move(domain)};
  s.host = std::move(host);
  s.share = std::move(share);
  return s;
}

// Drops the two flags that change how a request is served, not which library it names, so a reload
// replaces the entry that ordinary requests look up.
std::string library_cache_key(const Json& config) {
  Json copy = config;
  if (copy.is_object()) {
    copy.erase("fresh");
    copy.erase("diag");
  }
  return print_json(copy);
}

bool config_flag(const Json& config, const char* key) { return json_text(config, key) == "1"; }

std::string book_folder_path(const LibraryLocation& location, const std::string& stored) {
  if (stored.empty()) return {};
  // A stored path that is already a URL or absolute is returned unchanged.
  for (const char* prefix : {"smb://", "http://", "https://", "/"}) {
    if (stored.rfind(prefix, 0) == 0) return stored;
  }
  if (const auto* local = std::get_if<LocalLibrary>(&location)) {
    const auto end = local->folder.find_last_not_of('/');
    if (end == std::string::npos) return stored;
    // Trailing slashes of the folder are cut first: "/books/" and "A/B" give "/books/A/B".
    return local->folder.substr(0, end + 1) + "/" + stored;
  }
  const auto& smb = std::get<SmbSource>(location);
  std::string out = "smb://" + smb.host + "/" + smb.share + "/";
  if (!smb.calibre_path.empty()) out += smb.calibre_path + "/";
  return out + stored;
}

}  // namespace shelvix
