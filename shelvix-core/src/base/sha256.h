// Digests as lower-case hex, on OpenSSL: SHA-256 names the cover cache's files and checks copied
// books; MD5 checks them on a device that has no sha256sum.
#pragma once

#include <string>
#include <string_view>

namespace shelvix {

// 64 lower-case hexadecimal digits, two per digest byte in digest order.
std::string sha256_hex(std::string_view bytes);
// 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);

}  // namespace shelvix
