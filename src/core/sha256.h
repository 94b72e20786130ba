// SHA-256 over data that arrives in pieces, and the lower-case hex form in
// which checksums are written.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace halvora {

// Not synchronised: one hasher per stream.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view piece);
  // The digest of everything so far, as 64 lower-case hex digits. Ends the
  // hasher: call once.
  std::string hexDigest();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

std::string sha256Hex(std::string_view data);

// Whether the text is a SHA-256 checksum as written: 64 lower-case hex digits.
bool isSha256Hex(std::string_view text);

}  // namespace halvora
