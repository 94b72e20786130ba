/*
 * Makes the CA and server certificate with which the development server speaks HTTPS.
 * ensureTlsMaterial returns the existing files when all three are there; otherwise it generates
 * two keys, has makeCert build the CA first and then the server certificate signed with the CA's
 * key, and stores the results through writePem. The CA's private key lives only in memory during
 * that call, so the three files are replaced together.
 */
#include "tls_material.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/fs.h"

namespace halvora::devserver {
namespace {

// These deleters let unique_ptr release OpenSSL objects through their own free functions, on the
// early error returns as well.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Takes the oldest error from the calling thread's OpenSSL queue and removes it, so call it right
// after the failure it reports.
unexpected<Error> sslError(const std::string& what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return fail(what + ": " + buf);
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL where computed values come from: "hash" is worked out from cert's
  // public key, and "keyid" is copied from the issuer's subject key identifier. The public key
  // must therefore be set before extensions are added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, named cn, valid for days; self-signed when issuer is
// null.
Result<CertPtr> makeCert(EVP_PKEY* key, const char* cn, int days, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  CertPtr cert(X509_new());
  if (!cert) return sslError("X509_new");
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return sslError("RAND_bytes");
  // Clearing the top bit keeps the serial below 2^127, so its signed encoding needs no extra
  // leading byte and stays within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past lets a client whose clock is slightly slow accept a new
  // certificate. The end is given in seconds: 825 days are 71280000.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("halvora devserver"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be complete before it is
  // copied as the issuer name below.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    ok = addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  if (!ok) return sslError("certificate extension");
  // Signing comes last because the signature covers the fields above; a later change would make it
  // invalid.
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) return sslError("X509_sign");
  return cert;
}

// Takes either a certificate or a key, the other being null. A key is written without a
// passphrase, so its file is readable by the owner only (0600); a certificate gets 0644.
Status writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (cert != nullptr ? PEM_write_bio_X509(bio.get(), cert) != 1
                      : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return sslError("PEM write");
  }
  char* data = nullptr;
  // data points into the BIO's own buffer: it is not freed here, has no terminating zero and is
  // valid only while bio lives.
  long n = BIO_get_mem_data(bio.get(), &data);
  if (auto w = atomicWrite(path, std::string_view(data, static_cast<size_t>(n)), key != nullptr ? 0600 : 0644); !w) {
    return fail(w.error().error);
  }
  return {};
}

}  // namespace

Result<TlsMaterial> ensureTlsMaterial(const std::string& dir) {
  TlsMaterial m{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  // One absent file is enough to make all three anew, and an agent must then be given the new
  // ca.pem.
  if (pathExists(m.caCert) && pathExists(m.serverCert) && pathExists(m.serverKey)) return m;
  if (auto s = mkdirAll(dir, 0700); !s) return fail(s.error());

  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return sslError("EVP_EC_gen");
  auto ca = makeCert(caKey.get(), "halvora devserver CA", 3650, nullptr, nullptr, true);
  if (!ca) return fail(ca.error());
  auto server = makeCert(serverKey.get(), "127.0.0.1", 825, ca->get(), caKey.get(), false);
  if (!server) return fail(server.error());

  // The CA key is not kept: a new CA is made whenever the files are missing.
  if (auto s = writePem(m.serverKey, nullptr, serverKey.get()); !s) return fail(s.error());
  if (auto s = writePem(m.serverCert, server->get(), nullptr); !s) return fail(s.error());
  if (auto s = writePem(m.caCert, ca->get(), nullptr); !s) return fail(s.error());
  return m;
}

}  // namespace halvora::devserver
