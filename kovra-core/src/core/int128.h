#pragma once

#include <string>

namespace kovra {

// Millisecond timestamps and a few wire fields are unsigned 128-bit values.
__extension__ typedef unsigned __int128 u128;

// Decimal digits of v, without sign or leading zeros ("0" for zero).
std::string u128_to_string(u128 v);

}  // namespace kovra
