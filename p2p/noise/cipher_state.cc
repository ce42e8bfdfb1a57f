/*
 * Encrypts and decrypts messages with OpenSSL, giving each one the next value of a counter as its
 * nonce. The appending calls size the output and leave the work to the raw-memory calls. Until a
 * key is set, data passes through unchanged and without a tag. Both directions advance the same
 * nonce_, so one object should serve only one direction, and messages must be decrypted in the
 * order they were encrypted.
 */
#include "p2p/noise/cipher_state.h"

#include <openssl/evp.h>

#include <cstring>
#include <limits>

namespace kovra::p2p::noise {

// One encryption and one decryption context, set up once per key so each
// message only changes the nonce.
struct CipherState::Contexts {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  ~Contexts() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

// These are defaulted here because unique_ptr needs the complete Contexts type to destroy it.
CipherState::CipherState() = default;
CipherState::~CipherState() = default;
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;

// Setting a key again builds new contexts and restarts the nonce at 0, so the same key must not be
// set twice for encryption.
void CipherState::initialize_key(const Key& key) {
  ctx_ = std::make_unique<Contexts>();
  EVP_EncryptInit_ex(ctx_->enc, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(ctx_->dec, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  has_key_ = true;
  nonce_ = 0;
}

namespace {

std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 12> iv{};
  // Counter 0x0102 gives iv[4] = 0x02 and iv[5] = 0x01, with the other bytes zero.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return iv;
}

}  // namespace

Status CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext, Bytes& out) {
  if (!has_key_) {
    append(out, plaintext);
    return ok_status();
  }
  const std::size_t start = out.size();
  // Growing out may move its storage, so plaintext must not point into it.
  out.resize(start + plaintext.size() + kTagSize);
  auto st = encrypt_to(ad, plaintext, out.data() + start);
  // Drops the new bytes on failure, so the caller's earlier content is all that remains.
  if (!st.ok()) out.resize(start);
  return st;
}

Status CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext, Bytes& out) {
  if (!has_key_) {
    append(out, ciphertext);
    return ok_status();
  }
  // Without this check the subtraction below would wrap around.
  if (ciphertext.size() < kTagSize) return Error("noise message shorter than its tag");
  const std::size_t start = out.size();
  out.resize(start + ciphertext.size() - kTagSize);
  auto st = decrypt_to(ad, ciphertext, out.data() + start);
  if (!st.ok()) out.resize(start);
  return st;
}

Status CipherState::encrypt_to(ByteView ad, ByteView plaintext, std::uint8_t* out) {
  if (!has_key_) {
    // memmove because out may be the input itself; no tag is written in this case.
    std::memmove(out, plaintext.data(), plaintext.size());
    return ok_status();
  }
  // The largest counter value is never used, which also keeps the increment from wrapping to 0 and
  // repeating nonces.
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return Error("noise nonce exhausted");
  const auto iv = nonce_bytes(nonce_++);
  EVP_CIPHER_CTX* c = ctx_->enc;
  int len = 0;
  // A null cipher and key keep those already set and change only the nonce. Associated data has to
  // go in before the plaintext, and the tag exists only after the final call.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_EncryptUpdate(c, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c, out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plaintext.size()) != 1) {
    return Error("noise encryption failed");
  }
  return ok_status();
}

Status CipherState::decrypt_to(ByteView ad, ByteView ciphertext, std::uint8_t* out) {
  if (!has_key_) {
    std::memmove(out, ciphertext.data(), ciphertext.size());
    return ok_status();
  }
  if (ciphertext.size() < kTagSize) return Error("noise message shorter than its tag");
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return Error("noise nonce exhausted");
  const auto iv = nonce_bytes(nonce_++);
  EVP_CIPHER_CTX* c = ctx_->dec;
  const std::size_t body = ciphertext.size() - kTagSize;
  int len = 0;
  // The tag is read from a copy: OpenSSL takes a non-const pointer.
  std::array<std::uint8_t, kTagSize> tag;
  std::memcpy(tag.data(), ciphertext.data() + body, kTagSize);
  // Plaintext is written to out before the final call verifies the tag, so on an error the
  // contents of out must not be used.
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_DecryptUpdate(c, out, &len, ciphertext.data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c, out + len, &len) != 1) {
    return Error("noise decryption failed");
  }
  return ok_status();
}

}  // namespace kovra::p2p::noise
