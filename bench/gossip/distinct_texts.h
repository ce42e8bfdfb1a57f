#pragma once

// Texts for crafted gossip RPCs: each distinct (it starts with its number)
// and of the length asked for, so that a flood's topics and ids are
// neither deduplicated nor shorter than the bound under test.
#include <algorithm>
#include <cstdint>
#include <string>

namespace kovra::bench {

inline std::string text_of(std::uint64_t i, std::size_t length) {
  std::string s = std::to_string(i) + "-";
  s.resize(std::max(length, s.size()), 'x');
  return s;
}

}  // namespace kovra::bench
