#pragma once

#include <ctime>
#include <functional>
#include <optional>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/core/keys.h"

namespace kovra::p2p::quic {

// OID of the certificate extension that binds a TLS key to a libp2p host
// key (libp2p TLS handshake specification).
inline constexpr const char* kSignedKeyOid = "1.3.6.1.4.1.53594.1.1";
// What the host key signs: this prefix, then the certificate's
// SubjectPublicKeyInfo in DER.
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";

// A self-signed certificate and its private key, both DER (the key as
// PKCS #8).
struct Certificate {
  Bytes cert_der;
  Bytes key_der;
};

// A fresh ECDSA P-256 key and a certificate for it that carries the
// host key of identity, signed by identity.
Result<Certificate> make_certificate(const Ed25519Keypair& identity);

// Builds a certificate for a fresh key. extension(spki) returns the
// signed-key extension value for the new key's SubjectPublicKeyInfo, or
// nothing to leave the extension out; tests use it for broken peers.
Result<Certificate> make_certificate_with(const std::function<std::optional<Bytes>(ByteView spki)>& extension);

// The DER SignedKey { publicKey OCTET STRING, signature OCTET STRING }.
Bytes encode_signed_key(ByteView public_key_protobuf, ByteView signature);

// Checks a peer's certificate the libp2p way: inside its validity period
// at now, a valid self-signature, and a signed-key extension whose host
// key signed the certificate's public key. Returns that host key.
Result<PublicKey> verify_certificate(ByteView cert_der, std::time_t now);

}  // namespace kovra::p2p::quic
