/*
 * Computes SHA-256 with OpenSSL, in one call for data held whole, or through a digest context for
 * data that arrives in pieces.
 */
#include "core/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/hex.h"

namespace kovra {

Sha256Digest sha256(std::span<const uint8_t> data) {
  Sha256Digest out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Sha256Digest sha256(std::string_view data) {
  // Views the characters as bytes in place, so both overloads hash the same input alike.
  return sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string sha256_hex(std::string_view data) {
  return hex_encode(sha256(data));
}

// The object owns this context until its destructor frees it, which is why copying is deleted.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const uint8_t> data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out;
  // OpenSSL reports the length here; it is not needed, as a SHA-256 digest fills the 32 bytes
  // exactly.
  unsigned len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

}  // namespace kovra
