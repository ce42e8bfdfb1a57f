/*
 * Makes and checks self-signed certificates that tie a fresh TLS key to a host key. On the making
 * side, the new key's public half is exported as DER, the host key signs it behind a fixed prefix,
 * and the result goes into the certificate as an extension before the certificate signs itself.
 * verify_certificate walks the same path backwards and hands out the host key only after every
 * check has passed. Both sides get the signed bytes from spki_of, so they must keep agreeing on
 * that encoding. A small DER writer and reader cover the pieces taken apart by hand.
 */
#include "p2p/transport/quic/certificate.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>

namespace kovra::p2p::quic {

namespace {

// Owners of the GnuTLS handles used here.
struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* p) const { gnutls_x509_crt_deinit(p); }
};
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_int* p) const { gnutls_x509_privkey_deinit(p); }
};
struct PubDeleter {
  void operator()(gnutls_pubkey_st* p) const { gnutls_pubkey_deinit(p); }
};
struct PrivDeleter {
  void operator()(gnutls_privkey_st* p) const { gnutls_privkey_deinit(p); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using Key = std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter>;
using Pub = std::unique_ptr<gnutls_pubkey_st, PubDeleter>;
using Priv = std::unique_ptr<gnutls_privkey_st, PrivDeleter>;

Error tls_error(const std::string& what, int rc) { return Error(what + ": " + gnutls_strerror(rc)); }

// Copies a buffer GnuTLS allocated and frees it with GnuTLS's own allocator. The pointer is
// nulled, so the same datum can serve for another export.
Bytes take(gnutls_datum_t& d) {
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

// Borrows the bytes without copying: b must outlive the datum. The cast is there because the
// GnuTLS struct has no const pointer.
gnutls_datum_t datum(ByteView b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned int>(b.size())};
}

// Lengths below 128 take one byte. Longer ones take a count byte with the top bit set, then the
// length, high byte first: 300 is 0x012c, so the bytes are 82 01 2c.
void der_header(Bytes& out, std::uint8_t tag, std::size_t len) {
  out.push_back(tag);
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
    return;
  }
  // The low byte comes out first, so the bytes are collected here and written back in reverse.
  std::uint8_t tmp[8];
  int n = 0;
  while (len > 0) {
    tmp[n++] = static_cast<std::uint8_t>(len & 0xff);
    len >>= 8;
  }
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  while (n > 0) out.push_back(tmp[--n]);
}

// One DER element: its tag, its content and the whole encoding.
struct Tlv {
  std::uint8_t tag;
  ByteView content;
  ByteView whole;
};

// Reads the element at the start of in; short tags only, lengths up to
// four bytes.
Result<Tlv> read_tlv(ByteView in) {
  if (in.size() < 2) return Error("truncated DER");
  const std::uint8_t tag = in[0];
  std::size_t len = in[1];
  std::size_t head = 2;
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    // A count of zero is the indefinite form, which DER forbids. The size check comes before the
    // loop reads the length bytes: 82 01 2c gives len = 300 and head = 4.
    if (n == 0 || n > 4 || in.size() < 2 + n) return Error("bad DER length");
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    head += n;
  }
  // in.size() is at least head here, so the subtraction cannot wrap, whereas head + len could on a
  // narrow size_t.
  if (in.size() - head < len) return Error("truncated DER");
  return Tlv{tag, in.subspan(head, len), in.subspan(0, head + len)};
}

Result<Bytes> spki_of(gnutls_pubkey_t pub) {
  gnutls_datum_t d{};
  if (int rc = gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &d); rc < 0) {
    return tls_error("export public key", rc);
  }
  return take(d);
}

}  // namespace

// The two fields are built first because the outer header needs their total size. A 36-byte key
// and a 64-byte signature give 38 + 66 = 104 content bytes, hence the header 30 68.
Bytes encode_signed_key(ByteView public_key_protobuf, ByteView signature) {
  Bytes body;
  der_header(body, 0x04, public_key_protobuf.size());
  append(body, public_key_protobuf);
  der_header(body, 0x04, signature.size());
  append(body, signature);
  Bytes out;
  der_header(out, 0x30, body.size());
  append(out, body);
  return out;
}

Result<Certificate> make_certificate_with(const std::function<std::optional<Bytes>(ByteView spki)>& extension) {
  // Each raw handle moves into its owner right after init, so the early returns below free
  // whatever exists by then.
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return tls_error("key init", rc);
  Key key(raw_key);
  if (int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0) {
    return tls_error("key generation", rc);
  }
  gnutls_privkey_t raw_priv = nullptr;
  gnutls_privkey_init(&raw_priv);
  Priv priv(raw_priv);
  // With flags 0, priv refers to key instead of copying it. key is declared first and therefore
  // destroyed after priv; keep that order.
  if (int rc = gnutls_privkey_import_x509(priv.get(), key.get(), 0); rc < 0) return tls_error("key import", rc);
  gnutls_pubkey_t raw_pub = nullptr;
  gnutls_pubkey_init(&raw_pub);
  Pub pub(raw_pub);
  if (int rc = gnutls_pubkey_import_privkey(pub.get(), priv.get(), 0, 0); rc < 0) {
    return tls_error("public key", rc);
  }
  auto spki = spki_of(pub.get());
  if (!spki.ok()) return spki.error();

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return tls_error("certificate init", rc);
  Crt crt(raw_crt);
  std::uint8_t serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  // A serial is a signed DER INTEGER: with the top bit set it would read as negative.
  serial[0] &= 0x7f;
  const std::time_t now = std::time(nullptr);
  const char* cn = "libp2p";
  // rc carries the first failure through the chain and the later setters are skipped, so one check
  // at the end is enough. Extensions need version 3.
  int rc = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial);
  // A day of slack for peers whose clocks run behind; a century ahead
  // because the key lives only as long as this process.
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt.get(), now - 24 * 3600);
  // LL keeps the product in 64 bits: 3,153,600,000 seconds do not fit a 32-bit int.
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt.get(), now + 100LL * 365 * 24 * 3600);
  if (rc >= 0) rc = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, cn, 6);
  if (rc >= 0) rc = gnutls_x509_crt_set_issuer_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, cn, 6);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.get(), key.get());
  if (rc < 0) return tls_error("certificate fields", rc);
  if (auto ext = extension(*spki)) {
    // The final 1 marks the extension critical.
    rc = gnutls_x509_crt_set_extension_by_oid(crt.get(), kSignedKeyOid, ext->data(), ext->size(), 1);
    if (rc < 0) return tls_error("certificate extension", rc);
  }
  // Signing comes last, since the signature covers every field and the extension. Passing crt as
  // its own issuer makes it self-signed.
  rc = gnutls_x509_crt_privkey_sign(crt.get(), crt.get(), priv.get(), GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return tls_error("certificate signature", rc);

  Certificate out;
  gnutls_datum_t d{};
  if (rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &d); rc < 0) return tls_error("export", rc);
  out.cert_der = take(d);
  if (rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &d);
      rc < 0) {
    return tls_error("export key", rc);
  }
  out.key_der = take(d);
  return out;
}

// The lambda holds identity by reference, which works because make_certificate_with calls it
// before returning.
Result<Certificate> make_certificate(const Ed25519Keypair& identity) {
  return make_certificate_with([&](ByteView spki) -> std::optional<Bytes> {
    Bytes message = to_bytes(kSignaturePrefix);
    append(message, spki);
    return encode_signed_key(identity.public_key().encode(), identity.sign(message));
  });
}

// Returns the host key without judging whose it is: comparing it with an expected peer is left to
// the caller.
Result<PublicKey> verify_certificate(ByteView cert_der, std::time_t now) {
  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return tls_error("certificate init", rc);
  Crt crt(raw_crt);
  const gnutls_datum_t d = datum(cert_der);
  if (int rc = gnutls_x509_crt_import(crt.get(), &d, GNUTLS_X509_FMT_DER); rc < 0) {
    return tls_error("unreadable certificate", rc);
  }
  const std::time_t from = gnutls_x509_crt_get_activation_time(crt.get());
  const std::time_t until = gnutls_x509_crt_get_expiration_time(crt.get());
  // GnuTLS reports an unreadable time as -1. Both ends of the period count as valid.
  if (from == static_cast<std::time_t>(-1) || until == static_cast<std::time_t>(-1) || now < from ||
      now > until) {
    return Error("certificate not valid now");
  }

  gnutls_pubkey_t raw_pub = nullptr;
  gnutls_pubkey_init(&raw_pub);
  Pub pub(raw_pub);
  if (int rc = gnutls_pubkey_import_x509(pub.get(), crt.get(), 0); rc < 0) {
    return tls_error("certificate key", rc);
  }
  // The self-signature, checked by hand: GnuTLS's chain check refuses the
  // critical libp2p extension it does not know.
  auto outer = read_tlv(cert_der);
  if (!outer.ok() || outer->tag != 0x30) return Error("malformed certificate");
  auto tbs = read_tlv(outer->content);
  if (!tbs.ok()) return Error("malformed certificate");
  // The outer sequence holds the signed part, the algorithm and the signature in that order, so
  // each one starts where the sizes before it end. If nothing is left, read_tlv gets an empty view
  // and reports an error.
  auto algorithm = read_tlv(outer->content.subspan(tbs->whole.size()));
  if (!algorithm.ok()) return Error("malformed certificate");
  auto signature = read_tlv(outer->content.subspan(tbs->whole.size() + algorithm->whole.size()));
  // The signature is a BIT STRING, whose first content byte counts the unused bits. It has to be
  // zero and is cut off before verifying.
  if (!signature.ok() || signature->tag != 0x03 || signature->content.empty() || signature->content[0] != 0) {
    return Error("malformed certificate");
  }
  const int sign_algo = gnutls_x509_crt_get_signature_algorithm(crt.get());
  if (sign_algo < 0) return tls_error("certificate signature algorithm", sign_algo);
  // The signature covers the signed part with its tag and length, hence whole and not content.
  const gnutls_datum_t tbs_d = datum(tbs->whole);
  const gnutls_datum_t sig_d = datum(signature->content.subspan(1));
  if (int rc = gnutls_pubkey_verify_data2(pub.get(), static_cast<gnutls_sign_algorithm_t>(sign_algo), 0, &tbs_d,
                                          &sig_d);
      rc < 0) {
    return Error("certificate self-signature invalid");
  }

  gnutls_datum_t ext{};
  unsigned int critical = 0;
  int rc = gnutls_x509_crt_get_extension_by_oid2(crt.get(), kSignedKeyOid, 0, &ext, &critical);
  if (rc < 0) return Error("certificate lacks the libp2p extension");
  // seq, key_field and sig_field are views into this copy, so it has to live until the last check.
  const Bytes ext_der = take(ext);
  auto seq = read_tlv(ext_der);
  if (!seq.ok() || seq->tag != 0x30) return Error("malformed libp2p extension");
  auto key_field = read_tlv(seq->content);
  if (!key_field.ok() || key_field->tag != 0x04) return Error("malformed libp2p extension");
  auto sig_field = read_tlv(seq->content.subspan(key_field->whole.size()));
  // The two fields must fill the sequence exactly. A stray two-byte element makes the content 106
  // bytes while the fields still add up to 104, and the extension is refused.
  if (!sig_field.ok() || sig_field->tag != 0x04 ||
      key_field->whole.size() + sig_field->whole.size() != seq->content.size()) {
    return Error("malformed libp2p extension");
  }
  auto host_key = PublicKey::decode(key_field->content);
  if (!host_key.ok()) return host_key.error().context("libp2p extension key");
  auto spki = spki_of(pub.get());
  if (!spki.ok()) return spki.error();
  Bytes message = to_bytes(kSignaturePrefix);
  append(message, *spki);
  if (!host_key->verify(message, sig_field->content)) return Error("libp2p extension signature invalid");
  return host_key;
}

}  // namespace kovra::p2p::quic
