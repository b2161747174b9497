#include "kobo/sync/base64_lines.h"

#include <openssl/evp.h>

namespace shelvix {

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length: encode in pieces that are whole groups of three.
  constexpr std::size_t kPiece = 3 << 20;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    const std::size_t start = out.size();
    out.resize(start + (n + 2) / 3 * 4 + 1);  // EVP_EncodeBlock writes a NUL after the text
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n));
    out.resize(start + static_cast<std::size_t>(written));
  }
  return out;
}

std::vector<std::string> base64_lines(std::string_view bytes) {
  const std::string text = base64_encode(bytes);
  std::vector<std::string> lines;
  lines.reserve(text.size() / kBase64LineChars + 1);
  for (std::size_t at = 0; at < text.size(); at += kBase64LineChars) lines.push_back(text.substr(at, kBase64LineChars));
  return lines;
}

}  // namespace shelvix
