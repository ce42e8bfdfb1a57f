#pragma once

#include "core/env_lookup.h"
#include "core/utf8.h"

#include <optional>
#include <string>
#include <string_view>

// Reading the process environment the way the node treats it: a variable
// whose value is not valid UTF-8 counts as unset.
namespace kovra::node {


using kovra::EnvLookup;

// The process environment: the value when the variable is set, whatever
// its bytes.
std::optional<std::string> process_env(const char* name);

// The value when the variable is set and valid UTF-8, else none.
std::optional<std::string> env_text(const EnvLookup& env, const char* name);

// True when text, lowercased by the full Unicode mapping, equals word.
// word must be lowercase ASCII. Only the ASCII capitals and the Kelvin
// sign (U+212A, which lowercases to "k") can lowercase to ASCII letters, so
// those are the only characters mapped; text must be valid UTF-8.
bool lowercases_to(std::string_view text, std::string_view word);

}  // namespace kovra::node
