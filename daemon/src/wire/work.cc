/*
 * Decodes a signed work result by handing its bytes to the generic JSON reader.
 */
#include "wire/work.h"

namespace kovra::wire {

json::JsonReadResult<SignedEnvelope<WorkResponse>> read_signed_work_response(
    std::string_view bytes) {
  return json::read_json_bytes<SignedEnvelope<WorkResponse>>(bytes);
}

}  // namespace kovra::wire
