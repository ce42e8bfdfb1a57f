#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::gateway {

// A numeric setting from the environment: one optional leading "+" and at
// least one ASCII digit, nothing else (no blanks, no "-"), within 64 bits.
std::optional<uint64_t> parse_unsigned_setting(std::string_view text);

// The variable's value when it is set and valid UTF-8, else none.
std::optional<std::string> env_utf8(const char* name);

}  // namespace kovra::gateway
