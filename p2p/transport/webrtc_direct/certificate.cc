/*
 * Makes a self-signed DTLS certificate and turns the SHA-256 digest of its DER into the forms
 * peers exchange: multihash bytes, multibase text and colon-separated hex for SDP. Certhashes read
 * from text or from an address pass through the same multihash check before they become a
 * Fingerprint. The functions share no state, and failures come back as errors.
 */
#include "p2p/transport/webrtc_direct/certificate.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "p2p/core/multibase.h"
#include "p2p/core/multihash.h"

namespace kovra::p2p::webrtc_direct {

namespace {

// These deleters free the OpenSSL objects on each early return of make_certificate().
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

// With a null out pointer OpenSSL allocates the buffer itself, so it is copied and then released
// with OPENSSL_free. An empty result means failure, which make_certificate() checks for.
Bytes der_of_cert(X509* x) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  if (n <= 0) return {};
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

Bytes der_of_key(EVP_PKEY* k) {
  unsigned char* out = nullptr;
  const int n = i2d_PrivateKey(k, &out);  // PKCS #8 for EC keys in OpenSSL 3
  if (n <= 0) return {};
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

Result<Fingerprint> fingerprint_from_multihash(ByteView bytes) {
  auto mh = Multihash::decode(bytes);
  if (!mh.ok()) return mh.error().context("invalid certhash");
  // The length check also keeps the copy below within the 32 bytes of a Fingerprint.
  if (mh->code != Multihash::kSha256 || mh->digest.size() != 32) return Error("certhash is not a sha2-256 digest");
  Fingerprint fp{};
  std::copy(mh->digest.begin(), mh->digest.end(), fp.begin());
  return fp;
}

}  // namespace

Result<Certificate> make_certificate() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return Error("cannot generate the WebRTC certificate key");
  std::unique_ptr<X509, X509Free> x(X509_new());
  if (!x) return Error("cannot allocate the WebRTC certificate");

  // A random positive serial: browsers and DTLS stacks reject repeats
  // from one issuer, and every run makes a new certificate.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Error("no randomness for the WebRTC certificate");
  // With the top bit clear (0x9C becomes 0x1C) the serial fits in 16 DER bytes, with no zero byte
  // added in front to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // The number is written into the certificate's own serial field, so there is no second object to
  // free. BN_free accepts null, which covers a failed conversion.
  const bool serial_ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
  BN_free(bn);
  if (!serial_ok) return Error("cannot set the WebRTC certificate serial");

  // Versions are stored counting from zero, so 2 means X.509 v3.
  X509_set_version(x.get(), 2);
  // Valid from a day ago (peer clocks differ) for a year; the node makes
  // a new one at each start anyway.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -24L * 3600);
  // Counted from now and not from the start date, so the whole span is 366 days.
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  // This points at the name inside the certificate, so adding the entry changes it in place. Using
  // the same name as issuer fits a self-signed certificate.
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kovra"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  // Signing comes after the other fields are set, since the signature covers them. X509_sign
  // returns the signature's size, hence the test against zero.
  if (X509_set_pubkey(x.get(), key.get()) != 1 || X509_sign(x.get(), key.get(), EVP_sha256()) <= 0)
    return Error("cannot sign the WebRTC certificate");

  Certificate c;
  c.cert_der = der_of_cert(x.get());
  c.key_der = der_of_key(key.get());
  if (c.cert_der.empty() || c.key_der.empty()) return Error("cannot encode the WebRTC certificate");
  c.fingerprint = fingerprint_of(c.cert_der);
  return c;
}

Fingerprint fingerprint_of(ByteView cert_der) {
  Fingerprint fp{};
  SHA256(cert_der.data(), cert_der.size(), fp.data());
  return fp;
}

Bytes fingerprint_multihash(const Fingerprint& fp) {
  Multihash mh;
  mh.code = Multihash::kSha256;
  mh.digest.assign(fp.begin(), fp.end());
  return mh.encode();
}

std::string certhash_text(const Fingerprint& fp) {
  return multibase_encode(Multibase::kBase64url, fingerprint_multihash(fp));
}

Result<Fingerprint> parse_certhash(std::string_view text) {
  auto raw = multibase_decode(text);
  if (!raw.ok()) return raw.error().context("invalid certhash");
  return fingerprint_from_multihash(*raw);
}

// The first certhash decides: if it is malformed the result is an error, even when a later one
// would parse.
Result<Fingerprint> certhash_of(const Multiaddr& addr) {
  for (const Component& c : addr.components())
    if (c.protocol == Protocol::kCerthash) return fingerprint_from_multihash(c.value);
  return Error("address has no certhash: " + addr.to_string());
}

// Each byte gives its high then its low four bits, so 0xAB becomes "AB". The 32 bytes make 64
// digits and 31 colons, 95 characters.
std::string sdp_fingerprint(const Fingerprint& fp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(fp.size() * 3);
  for (std::size_t i = 0; i < fp.size(); ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[fp[i] >> 4]);
    out.push_back(kHex[fp[i] & 15]);
  }
  return out;
}

}  // namespace kovra::p2p::webrtc_direct
