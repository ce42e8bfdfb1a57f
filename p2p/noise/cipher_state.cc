#include "p2p/noise/cipher_state.h"

#include <openssl/evp.h>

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

CipherState::CipherState() = default;
CipherState::~CipherState() = default;
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;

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
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return iv;
}

}  // namespace

Status CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext, Bytes& out) {
  if (!has_key_) {
    append(out, plaintext);
    return ok_status();
  }
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return Error("noise nonce exhausted");
  const auto iv = nonce_bytes(nonce_++);
  EVP_CIPHER_CTX* c = ctx_->enc;
  int len = 0;
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kTagSize);
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_EncryptUpdate(c, out.data() + start, &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c, out.data() + start + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + start + plaintext.size()) != 1) {
    out.resize(start);
    return Error("noise encryption failed");
  }
  return ok_status();
}

Status CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext, Bytes& out) {
  if (!has_key_) {
    append(out, ciphertext);
    return ok_status();
  }
  if (ciphertext.size() < kTagSize) return Error("noise message shorter than its tag");
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return Error("noise nonce exhausted");
  const auto iv = nonce_bytes(nonce_++);
  EVP_CIPHER_CTX* c = ctx_->dec;
  const std::size_t body = ciphertext.size() - kTagSize;
  const std::size_t start = out.size();
  out.resize(start + body);
  int len = 0;
  // The tag is read from a copy: OpenSSL takes a non-const pointer.
  std::array<std::uint8_t, kTagSize> tag;
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), ciphertext.end(), tag.begin());
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_DecryptUpdate(c, out.data() + start, &len, ciphertext.data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c, out.data() + start + len, &len) != 1) {
    out.resize(start);
    return Error("noise decryption failed");
  }
  return ok_status();
}

}  // namespace kovra::p2p::noise
