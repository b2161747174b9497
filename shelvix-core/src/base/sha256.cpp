/*
 * Hashes a byte string with OpenSSL's one-shot digest call and spells the result as lower-case
 * hex, with one routine serving both algorithms.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace shelvix {

namespace {

std::string digest_hex(std::string_view bytes, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fails only when OpenSSL cannot allocate: a fault, not a result.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, md, nullptr) != 1) throw std::runtime_error("digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first, so 0x0A becomes "0a" and keeps its leading zero.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return digest_hex(bytes, EVP_sha256()); }
std::string md5_hex(std::string_view bytes) { return digest_hex(bytes, EVP_md5()); }

}  // namespace shelvix
