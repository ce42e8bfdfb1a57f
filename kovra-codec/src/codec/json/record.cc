/*
 * Builds the wording that record readers report for a wrong type or length.
 */
#include "codec/json/record.h"

namespace kovra::json {

std::string struct_expected(std::string_view name) {
  std::string s = "struct ";
  s += name;
  return s;
}

std::string struct_length_expected(std::string_view name, std::size_t fields) {
  std::string s = struct_expected(name);
  s += " with ";
  s += std::to_string(fields);
  // Only 1 is singular, so zero fields give "with 0 elements".
  s += fields == 1 ? " element" : " elements";
  return s;
}

}  // namespace kovra::json
