#pragma once

#include <string_view>
#include <vector>

// Unicode white space (the White_Space property: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) in UTF-8 text. Bytes that do not decode count as other
// characters.
namespace kovra {

// True when the text is empty or holds white space only.
bool is_blank(std::string_view text);

// The text without the white space at its start and its end.
std::string_view trim_white_space(std::string_view text);

// The pieces between runs of white space, in order, empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace kovra
