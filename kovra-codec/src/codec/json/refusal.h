#pragma once

#include <string>
#include <string_view>

#include "codec/json/read_error.h"

namespace kovra::json {

// An HTTP answer to a request whose body or query could not be read:
// a status and a plain-text body.
struct Refusal {
  int status = 0;
  std::string body;
};

// 422 for a data error, 400 for a syntax or eof error, with the error's
// full text after the fixed prefix; 503 with the budget's own text when
// the body's decoded form did not fit the memory it was read into.
Refusal body_refusal(const JsonReadError& error);

// 422 with the same prefix, for a body that reads as the target type but
// breaks a rule of the route (a field too long, say).
Refusal body_data_refusal(std::string_view text);

// 415 for a body without a JSON content type.
Refusal content_type_refusal();

// 400 for a failed query read.
Refusal query_refusal(std::string_view error_text);

// True for application/json and application/<anything>+json, parameters
// (such as charset) allowed, letter case ignored.
bool is_json_content_type(std::string_view content_type);

}  // namespace kovra::json
