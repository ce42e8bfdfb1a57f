/*
 * Turns a decoding refusal into a plain-text response with its status and body.
 */
#include "api/http/extract.h"

namespace kovra::api::http {

Response refusal_response(const json::Refusal& refusal) {
  return text_response(static_cast<bhttp::status>(refusal.status), refusal.body);
}

}  // namespace kovra::api::http
