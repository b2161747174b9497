// SHA-256 as lower-case hex, on OpenSSL; names the cover cache's files and checks copied books.
#pragma once

#include <string>
#include <string_view>

namespace shelvix {

// 64 lower-case hexadecimal digits, two per digest byte in digest order.
std::string sha256_hex(std::string_view bytes);

}  // namespace shelvix
