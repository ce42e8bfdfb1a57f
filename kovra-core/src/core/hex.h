#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kovra {

// Lowercase hexadecimal, two characters per byte, high nibble first.
std::string hex_encode(std::span<const uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Accepts either letter case. Fails with "Odd number of digits" or
// "Invalid character 'c' at position N" (zero-based byte position).
Result<std::vector<uint8_t>> hex_decode(std::string_view text);

}  // namespace kovra
