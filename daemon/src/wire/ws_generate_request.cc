/*
 * Decodes one client frame with the JSON reader meant for caller messages.
 */
#include "wire/ws_generate_request.h"

namespace kovra::wire {

json::JsonReadResult<WsGenerateRequest> read_ws_generate_request(std::string_view frame) {
  return json::read_json_caller_message<WsGenerateRequest>(frame);
}

}  // namespace kovra::wire
