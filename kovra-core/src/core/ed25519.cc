#include "core/ed25519.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace kovra::ed25519 {
namespace {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

struct BnCtxFree { void operator()(BN_CTX* c) const { BN_CTX_free(c); } };
struct BnFree { void operator()(BIGNUM* b) const { BN_free(b); } };
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_from_le(const uint8_t* bytes, size_t len) {
  return Bn(BN_lebin2bn(bytes, static_cast<int>(len), nullptr));
}

// The field constants, computed once: p = 2^255 - 19, d = -121665/121666,
// (p - 1) / 2 for Euler's criterion.
struct FieldConstants {
  Bn p{BN_new()}, d{BN_new()}, half{BN_new()};
  FieldConstants() {
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    BN_set_word(p.get(), 1);
    BN_lshift(p.get(), p.get(), 255);
    BN_sub_word(p.get(), 19);
    Bn num(BN_new()), den(BN_new());
    BN_set_word(num.get(), 121665);
    BN_sub(num.get(), p.get(), num.get());
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
    BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
    BN_copy(half.get(), p.get());
    BN_sub_word(half.get(), 1);
    BN_rshift1(half.get(), half.get());
  }
};

const FieldConstants& field() {
  static const FieldConstants constants;
  return constants;
}

// Decompression succeeds when x^2 = (y^2 - 1) / (d y^2 + 1) has a root mod p,
// i.e. when that quotient is zero or a quadratic residue (Euler's criterion).
// y is taken mod p, as OpenSSL's point decoder does, so both agree on every
// input.
bool decompresses(const PublicKey& key) {
  const FieldConstants& f = field();
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  std::array<uint8_t, 32> ybytes = key;
  ybytes[31] &= 0x7F;
  Bn y = bn_from_le(ybytes.data(), ybytes.size());
  Bn u(BN_new()), v(BN_new()), y2(BN_new()), t(BN_new()), r(BN_new());
  BN_mod_sqr(y2.get(), y.get(), f.p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), BN_value_one(), f.p.get(), ctx.get());
  BN_mod_mul(v.get(), f.d.get(), y2.get(), f.p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), f.p.get(), ctx.get());
  if (BN_is_zero(v.get())) return false;
  BN_mod_inverse(t.get(), v.get(), f.p.get(), ctx.get());
  BN_mod_mul(t.get(), t.get(), u.get(), f.p.get(), ctx.get());
  if (BN_is_zero(t.get())) return true;
  BN_mod_exp(r.get(), t.get(), f.half.get(), f.p.get(), ctx.get());
  return BN_is_one(r.get());
}

// OpenSSL key objects of the signers this thread verified last. Building
// one costs about as much as hashing a kilobyte, and busy callers see the
// same few signers again and again. Per thread, so no locking; a key that
// does not decode is cached too, it fails the same way every time.
class KeyCache {
 public:
  KeyCache() = default;
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;
  ~KeyCache() {
    for (Entry& e : entries_) EVP_PKEY_free(e.pkey);
  }

  // Borrowed: valid until the next call on this thread. Null when OpenSSL
  // could not build the key.
  EVP_PKEY* get(const PublicKey& key) {
    Entry* victim = &entries_[0];
    for (Entry& e : entries_) {
      if (e.pkey != nullptr && e.key == key) {
        e.last_use = ++clock_;
        return e.pkey;
      }
      if (e.last_use < victim->last_use) victim = &e;
    }
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (pkey == nullptr) return nullptr;
    EVP_PKEY_free(victim->pkey);
    *victim = Entry{key, pkey, ++clock_};
    return pkey;
  }

 private:
  struct Entry {
    PublicKey key{};
    EVP_PKEY* pkey = nullptr;
    std::uint64_t last_use = 0;
  };
  std::array<Entry, 16> entries_{};
  std::uint64_t clock_ = 0;
};

}  // namespace

Seed random_seed() {
  ensure_sodium();
  Seed seed;
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

PublicKey public_key_from_seed(const Seed& seed) {
  ensure_sodium();
  PublicKey pk;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

Signature sign(const Seed& seed, std::span<const uint8_t> message) {
  ensure_sodium();
  PublicKey pk;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return sig;
}

Signature sign(const Seed& seed, const PublicKey& public_key, std::span<const uint8_t> message) {
  ensure_sodium();
  // libsodium's secret key is the seed followed by the public key; having
  // the public key saves the scalar multiplication that derives it.
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  std::copy(seed.begin(), seed.end(), sk.begin());
  std::copy(public_key.begin(), public_key.end(), sk.begin() + seed.size());
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return sig;
}

Signature sign(const Seed& seed, std::string_view message) {
  return sign(seed, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

bool is_valid_public_key(const PublicKey& key) { return decompresses(key); }

bool is_small_order(const std::array<uint8_t, 32>& encoded) {
  // y with the sign bit cleared, reduced mod p = 2^255 - 19: only 2^255 -
  // 19 .. 2^255 - 1 lie at or above p, and they reduce to 0 .. 18.
  std::array<uint8_t, 32> y = encoded;
  y[31] &= 0x7F;
  bool at_least_p = y[0] >= 0xED && y[31] == 0x7F &&
                    std::all_of(y.begin() + 1, y.begin() + 31, [](uint8_t b) { return b == 0xFF; });
  if (at_least_p) {
    y.fill(0);
    y[0] = static_cast<uint8_t>(encoded[0] - 0xED);
  }
  // Every y below decodes (its x is 0 or exists), and both signs of x give
  // a point of small order, so the y coordinate alone decides.
  static constexpr std::array<std::array<uint8_t, 32>, 5> kSmallOrderY = {{
      {{0x00}},  // order 4: (+-sqrt(-1), 0)
      {{0x01}},  // identity: (0, 1)
      {{0xEC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},  // order 2: (0, -1)
      {{0xC7, 0x17, 0x6A, 0x70, 0x3D, 0x4D, 0xD8, 0x4F, 0xBA, 0x3C, 0x0B, 0x76, 0x0D, 0x10, 0x67, 0x0F,
       0x2A, 0x20, 0x53, 0xFA, 0x2C, 0x39, 0xCC, 0xC6, 0x4E, 0xC7, 0xFD, 0x77, 0x92, 0xAC, 0x03, 0x7A}},  // order 8
      {{0x26, 0xE8, 0x95, 0x8F, 0xC2, 0xB2, 0x27, 0xB0, 0x45, 0xC3, 0xF4, 0x89, 0xF2, 0xEF, 0x98, 0xF0,
       0xD5, 0xDF, 0xAC, 0x05, 0xD3, 0xC6, 0x33, 0x39, 0xB1, 0x38, 0x02, 0x88, 0x6D, 0x53, 0xFC, 0x05}},  // order 8, p - y
  }};
  return std::find(kSmallOrderY.begin(), kSmallOrderY.end(), y) != kSmallOrderY.end();
}

bool verify_strict(const PublicKey& key, std::span<const uint8_t> message, const Signature& sig) {
  ensure_sodium();
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

Verdict verify_refused_by_strict(const PublicKey& key, std::span<const uint8_t> message, const Signature& sig) {
  // OpenSSL decodes the key with the same rule as decompresses(), so a
  // signature it accepts proves the key valid; the slower check runs only to
  // tell a bad key from a bad signature.
  thread_local KeyCache keys;
  bool good = false;
  if (EVP_PKEY* pkey = keys.get(key)) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    good = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
           EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
  }
  if (good) return Verdict::kValid;
  return decompresses(key) ? Verdict::kBadSignature : Verdict::kInvalidKey;
}

Verdict verify(const PublicKey& key, std::span<const uint8_t> message, const Signature& sig) {
  // libsodium checks in about 60 % of OpenSSL's time but also refuses
  // small-order and non-canonical keys and small-order R. Past those
  // refusals both compute the same cofactorless equation on the same
  // encodings, so whatever libsodium accepts OpenSSL accepts too; only its
  // refusals need OpenSSL's verdict. Signers on any conforming library pay
  // the slow path alone, and every node still judges alike.
  if (verify_strict(key, message, sig)) return Verdict::kValid;
  return verify_refused_by_strict(key, message, sig);
}

namespace {
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
}  // namespace

Verdict verify(const PublicKey& key, std::string_view message, const Signature& sig) {
  return verify(key, bytes_of(message), sig);
}

bool verify_strict(const PublicKey& key, std::string_view message, const Signature& sig) {
  return verify_strict(key, bytes_of(message), sig);
}

Verdict verify_refused_by_strict(const PublicKey& key, std::string_view message, const Signature& sig) {
  return verify_refused_by_strict(key, bytes_of(message), sig);
}

}  // namespace kovra::ed25519
