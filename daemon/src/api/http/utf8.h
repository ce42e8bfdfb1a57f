#pragma once

#include <string_view>

namespace kovra::api::http {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view s);

}  // namespace kovra::api::http
