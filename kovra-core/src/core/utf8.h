#pragma once

#include <string>
#include <string_view>

namespace kovra {

// Whether bytes are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every ill-formed sequence (each maximal invalid
// subpart) replaced by U+FFFD, as text decoders conventionally do.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kovra
