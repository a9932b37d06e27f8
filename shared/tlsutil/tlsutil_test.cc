/*
 * Checks the device certificate field by field after a DER round trip, checks Fingerprint against
 * the standard SHA-256 test vectors, and runs verifyLeafPub through a table of certificate lists
 * and expected keys. Key and SelfSigned supply certificates of other key types and dates.
 */
#include "shared/tlsutil/tlsutil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

namespace kelpa::tlsutil {
namespace {

// ASN1_TIME_to_tm fills UTC fields and timegm reads them as UTC, so the local time zone cannot
// shift the result.
std::time_t ToUnix(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

// Any kind other than "ec" or "rsa" gives a fresh Ed25519 key.
std::shared_ptr<EVP_PKEY> Key(const char* kind) {
  if (std::string(kind) == "ec") return {EVP_EC_gen("P-256"), EVP_PKEY_free};
  if (std::string(kind) == "rsa") return {EVP_RSA_gen(2048), EVP_PKEY_free};
  return {EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free};
}

// Meant for Ed25519 keys, whose raw public key is 32 bytes.
std::string RawPub(EVP_PKEY* k) {
  std::string pub(32, '\0');
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &len);
  return pub;
}

TEST(CertFromKeyTest, HasExactlyTheDeviceCertificateFields) {
  auto kp = identity::Generate();
  ASSERT_TRUE(kp.ok());
  // The clock is read on both sides of the call so that the backdated start can be bounded without
  // knowing the exact second.
  std::time_t before = std::time(nullptr);
  auto cert = CertFromKey(*kp);
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(cert.ok()) << cert.status().message();

  // Parse the DER back rather than trusting the in-memory object.
  std::string der = cert->Der();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  ASSERT_TRUE(x);

  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x.get())), 1);

  X509_NAME* subject = X509_get_subject_name(x.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  const ASN1_STRING* cn_value = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn_value)), ASN1_STRING_length(cn_value)),
            "kelpa-device");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x.get())), 0);

  std::time_t nb = ToUnix(X509_get0_notBefore(x.get())), na = ToUnix(X509_get0_notAfter(x.get()));
  // notBefore is now minus 3600, with now somewhere between before and after.
  EXPECT_GE(nb, before - 3600);
  EXPECT_LE(nb, after - 3600);
  // notAfter is now plus 315,360,000, so the span is that plus the backdated hour: 315,363,600
  // seconds.
  EXPECT_EQ(na - nb, 315360000 + 3600);

  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  ASSERT_EQ(EVP_PKEY_id(pub), EVP_PKEY_ED25519);
  EXPECT_EQ(RawPub(pub), kp->Public);

  // Key usage (critical, digital signature only) and extended key usage
  // (server, then client); nothing else.
  ASSERT_EQ(X509_get_ext_count(x.get()), 2);
  int ku = X509_get_ext_by_NID(x.get(), NID_key_usage, -1);
  ASSERT_GE(ku, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x.get(), ku)), 1);
  // The decoded usage mask must be the digital-signature bit alone.
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  // X509_get_ext_d2i returns a decoded copy, freed below; the stack keeps the written order,
  // server then client.
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
  EXTENDED_KEY_USAGE_free(eku);

  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ED25519);
  // The certificate is self-signed, so it verifies with its own public key.
  EXPECT_EQ(X509_verify(x.get(), pub), 1);
  // The private half belongs to the same key.
  EXPECT_EQ(EVP_PKEY_eq(cert->key.get(), pub), 1);
}

TEST(FingerprintTest, IsLowerCaseSha256Hex) {
  EXPECT_EQ(Fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(VerifyLeafPubTest, AcceptsOnlyTheExpectedEd25519Key) {
  auto ed = Key("ed25519"), other = Key("ed25519"), ec = Key("ec"), rsa = Key("rsa");
  std::time_t now = std::time(nullptr);
  auto cert = [&](EVP_PKEY* k, std::time_t nb, std::time_t na) {
    auto c = SelfSigned(k, nb, na);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c->Der();
  };
  std::string good = cert(ed.get(), now - 3600, now + 3600);
  // Valid from twenty years ago to ten years ago, yet accepted, since dates are not checked.
  std::string long_past = cert(ed.get(), now - 20 * 86400 * 365L, now - 10 * 86400 * 365L);
  std::string want = RawPub(ed.get());
  const std::string kNoCert = "tlsutil: peer presented no certificate";
  const std::string kNotEd = "tlsutil: peer key is not ed25519";
  const std::string kMismatch = "tlsutil: peer key does not match expected device key";

  struct Case {
    const char* name;
    std::vector<std::string> certs;
    std::string expected;
    std::string err;  // empty: accepted
  };
  // The short key row has 31 bytes and fails the length check before any comparison; the last row
  // puts a good certificate second to show it is never reached.
  const Case cases[] = {
      {"right key", {good}, want, ""},
      {"dates long past", {long_past}, want, ""},
      {"later certificates ignored", {good, "junk"}, want, ""},
      {"no certificate", {}, want, kNoCert},
      {"ecdsa", {cert(ec.get(), now, now + 60)}, want, kNotEd},
      {"rsa", {cert(rsa.get(), now, now + 60)}, want, kNotEd},
      {"other key", {cert(other.get(), now, now + 60)}, want, kMismatch},
      {"empty expected key", {good}, "", kMismatch},
      {"short expected key", {good}, want.substr(0, 31), kMismatch},
      {"only the first certificate counts", {cert(other.get(), now, now + 60), good}, want, kMismatch},
  };
  for (const Case& c : cases) {
    Status s = verifyLeafPub(c.certs, c.expected);
    EXPECT_EQ(s.message(), c.err) << c.name;
  }
  // Unparsable bytes must fail with the parse error, not reach the key-type check.
  Status garbage = verifyLeafPub({"not a certificate"}, want);
  EXPECT_FALSE(garbage.ok());
  EXPECT_NE(garbage.message(), kNotEd);
}

}  // namespace
}  // namespace kelpa::tlsutil
