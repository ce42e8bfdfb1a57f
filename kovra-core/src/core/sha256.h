#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kovra {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::span<const uint8_t> data);
Sha256Digest sha256(std::string_view data);

// 64 lowercase hexadecimal characters of the SHA-256 of data.
std::string sha256_hex(std::string_view data);

// Incremental hashing for data that arrives in pieces. Not copyable.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> data);
  void update(std::string_view data);
  // Ends the computation; the object must not be updated afterwards.
  Sha256Digest finish();

 private:
  void* ctx_;
};

}  // namespace kovra
