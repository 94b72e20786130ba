#include "core/http/ca_certificates.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvora {
namespace {

constexpr const char* kCert = R"(-----BEGIN CERTIFICATE-----
MIIBgTCCASegAwIBAgIUK+aOHpT6/ImRAD1LnQcbSD2OQNUwCgYIKoZIzj0EAwIw
FTETMBEGA1UEAwwKZml4dHVyZSBDQTAgFw0yNjEyMTYwNzU1MDZaGA8yMTI2MTEy
MjA3NTUwNlowFTETMBEGA1UEAwwKZml4dHVyZSBDQTBZMBMGByqGSM49AgEGCCqG
SM49AwEHA0IABEUZbHd+hkO1s62dtmzMCWuduJJsncdXQGNKVk6ITqxM93GiV8yO
NOL+uEA6TqKKFsMnjRytxSFVkDQjdcevNOejUzBRMB0GA1UdDgQWBBQNesppg7lZ
tAQHCbohW22RoMiTSDAfBgNVHSMEGDAWgBQNesppg7lZtAQHCbohW22RoMiTSDAP
BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQDPsMWpCk2MrnZ3/z2p
aVzl1cjQBzPY49+SbZtS+AP8LwIge07IkZXcodjWLISroJug+FCJNI+7u5b3hGNJ
JEbsPoI=
-----END CERTIFICATE-----
)";

TEST(CaCertificates, KeepsOnlyParsableCertificateBlocks) {
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n";
  const std::string junkCert = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  auto pem = parseCaCertificates("comment line\n" + key + junkCert + kCert + "trailing text\n");
  ASSERT_TRUE(pem) << pem.error().message();
  EXPECT_EQ(*pem, kCert);

  auto two = parseCaCertificates(std::string(kCert) + kCert);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, std::string(kCert) + kCert);
}

TEST(CaCertificates, NoCertificateIsAParseFailure) {
  for (const std::string& text : {std::string(), std::string("not a certificate\n"),
                                 std::string("-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n"),
                                 std::string("-----BEGIN X509 CRL-----\naGVsbG8=\n-----END X509 CRL-----\n")}) {
    auto pem = parseCaCertificates(text);
    ASSERT_FALSE(pem) << text;
    EXPECT_EQ(pem.error().message(), "failed to parse CA certificate");
  }
}

TEST(CaCertificates, FileErrorsAreWrapped) {
  testing::TempDir dir;
  auto missing = loadCaCertificates(dir.file("absent.pem"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to read CA certificate: open " + dir.file("absent.pem") + ": no such file or directory");
  auto ok = loadCaCertificates(dir.write("ca.pem", kCert));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, kCert);
}

}  // namespace
}  // namespace halvora
