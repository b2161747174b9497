// Where the login's key files come from: the user's home folder (HOME), the default key files
// under ~/.ssh, the IdentityFile entries of ~/.ssh/config that apply to a device address, and
// loading a private key with libssh (no pass phrase is ever asked for).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ssh_key_struct;

namespace shelvix {

// HOME when it is set and valid UTF-8 (set but empty counts, as the empty path).
std::optional<std::filesystem::path> home_folder();

// ~/.ssh/id_ed25519 (.ssh/id_ed25519 relative to the working folder without a home), existing or not.
std::filesystem::path default_ssh_key_path();

// id_ed25519, id_rsa and id_ecdsa in ~/.ssh, in this order, those that are regular files.
std::vector<std::filesystem::path> default_ssh_key_paths();

// The text of ~/.ssh/config; nothing without a (non-empty) home, for a missing or unreadable
// file, or for bytes that are not UTF-8.
std::optional<std::string> read_ssh_config();

// The IdentityFile values that apply to `address`, in file order, as written (quotes removed):
// Host blocks with "*" and "?" patterns (ASCII case ignored) and "!" exclusions; a Match block
// never applies; Include is not followed; nothing is expanded.
std::vector<std::string> identity_files_for_host(std::string_view config, std::string_view address);

// "~" and "~/..." under the home folder (the empty path without one); other text unchanged.
std::filesystem::path expand_tilde(std::string_view text);

struct KeyDeleter {
  void operator()(ssh_key_struct* key) const;
};
using LoadedKey = std::shared_ptr<ssh_key_struct>;

// The private key in an OpenSSH or PKCS#8 file without a pass phrase, or nothing (cause dropped).
LoadedKey load_private_key(const std::filesystem::path& path);

// The file name that stands for a key file in messages (the whole path when it has none).
std::string key_file_label(const std::filesystem::path& path);

}  // namespace shelvix
