#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kovra::network {

// Per-message nonce of the tensor keystream; its type fixes the length.
using ObfuscationNonce = std::array<uint8_t, 12>;

// XORs `data` with the keystream whose block n (32 bytes) is
// SHA-256(key || nonce || n as u32 little-endian), n saturating at
// 2^32-1. An empty key leaves the data unchanged. The same call with the
// same key and nonce restores the input. Hides bytes from casual view
// only: there is no integrity check. Thread-safe; never fails.
std::vector<uint8_t> apply_keystream(std::span<const uint8_t> key, const ObfuscationNonce& nonce,
                                     std::span<const uint8_t> data);

// The entry that the browser-layer paths call, in both directions.
std::vector<uint8_t> obfuscate_tensor_bytes(std::span<const uint8_t> key,
                                            const ObfuscationNonce& nonce,
                                            std::span<const uint8_t> data);

// 12 fresh bytes from the process's cryptographically secure generator.
ObfuscationNonce random_nonce();

}  // namespace kovra::network
