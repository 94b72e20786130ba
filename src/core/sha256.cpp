/*
 * Feeds bytes into an OpenSSL digest context as they arrive, then closes it and spells the digest
 * as hex. The one-shot helper runs the same sequence on a single buffer, and the checker accepts
 * exactly the form that sequence produces.
 */
#include "core/sha256.h"

#include <new>

namespace halvora {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Only allocation can fail here; like any allocation failure it is fatal.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

void Sha256::update(std::string_view piece) { EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()); }

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xa7 gives 'a', then '7'.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

bool isSha256Hex(std::string_view text) {
  // Two digits for each of the 32 digest bytes.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace halvora
