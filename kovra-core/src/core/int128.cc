/*
 * Fills the buffer from its end, last digit first; the largest value has 39 digits.
 */
#include "core/int128.h"

namespace kovra {

std::string u128_to_string(u128 v) {
  if (v == 0) return "0";
  char buf[40];
  int i = 40;
  while (v != 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, buf + 40);
}

}  // namespace kovra
