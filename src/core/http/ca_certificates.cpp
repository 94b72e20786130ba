#include "core/http/ca_certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "core/fs.h"

namespace halvora {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

}  // namespace

Result<std::string> parseCaCertificates(std::string_view pem) {
  if (pem.size() > static_cast<size_t>(INT32_MAX)) return fail("failed to parse CA certificate");
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return fail("failed to parse CA certificate");
  int found = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    // Only plain certificate blocks count, as a trust pool reads them.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header != nullptr && header[0] == '\0') {
      const unsigned char* p = data;
      std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
      if (cert && PEM_write_bio_X509(out.get(), cert.get()) == 1) ++found;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input is reported as an error
  if (found == 0) return fail("failed to parse CA certificate");
  char* bytes = nullptr;
  long n = BIO_get_mem_data(out.get(), &bytes);
  return std::string(bytes, static_cast<size_t>(n));
}

Result<std::string> loadCaCertificates(const std::string& path) {
  // The path comes from the server: only a regular file of sensible size is read.
  auto text = readFile(path, kMaxCaFileBytes);
  if (!text) return wrapFail("failed to read CA certificate", text.error());
  return parseCaCertificates(*text);
}

}  // namespace halvora
