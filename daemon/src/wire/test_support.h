#pragma once

// Helpers shared by the record tests.

#include <string>
#include <string_view>

#include "codec/json/record.h"

namespace kovra::wire::testing {

// The full error text of a body read, or "<ok>".
template <class T>
std::string body_error(std::string_view input) {
  auto r = json::read_json_body<T>(input);
  return r.ok() ? "<ok>" : r.error().text();
}

// The full error text of a byte read, or "<ok>".
template <class T>
std::string bytes_error(std::string_view input) {
  auto r = json::read_json_bytes<T>(input);
  return r.ok() ? "<ok>" : r.error().text();
}

// The message alone (no position, no path), or "<ok>".
template <class T>
std::string body_message(std::string_view input) {
  auto r = json::read_json_body<T>(input);
  return r.ok() ? "<ok>" : r.error().message;
}

struct Case {
  std::string input;
  std::string expected;
};

}  // namespace kovra::wire::testing
