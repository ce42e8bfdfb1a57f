#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra {

// Whether bytes are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every ill-formed sequence (each maximal invalid
// subpart) replaced by U+FFFD, as text decoders conventionally do.
std::string utf8_lossy(std::string_view bytes);

// The longest prefix of at most max_bytes bytes that does not end inside a
// multibyte sequence: cutting well-formed text there leaves it well-formed.
// Ill-formed bytes at the cut are cut at max_bytes as they stand.
std::string_view utf8_prefix(std::string_view bytes, std::size_t max_bytes);

}  // namespace kovra
