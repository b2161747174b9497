// Trust on first use for device host keys: kobo_host_keys.txt in the core's data folder holds
// one "<address> <algorithm> <base64 key>" line per device; a changed key, or a file there that
// cannot be read as this file, is refused before any credential is sent. Borrows the data
// folder and its atomic file replacement.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shelvix {

inline constexpr const char* kHostKeysFileName = "kobo_host_keys.txt";

// A host key as the SSH protocol names it and its wire encoding in standard base64.
struct DeviceHostKey {
  std::string algorithm;
  std::string base64;
};

// Nothing when the key is the remembered one, or new (it is then remembered, through a link to
// the file when it is one); otherwise the refusal message. Serialised within the process and
// with the program's other processes (a lock on kobo_host_keys.lock beside the file); the file
// is read afresh every time.
std::optional<std::string> verify_device_host_key(std::string_view address, const DeviceHostKey& key);

}  // namespace shelvix
