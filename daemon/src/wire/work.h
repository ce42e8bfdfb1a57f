#pragma once

// Scout work items, their results and draft submissions.
//  - WorkRequest: compact JSON is the "kovra-work" gossip payload and the
//    payload-hash input of POST "/signed/broadcast-work".
//  - WorkResponse: arrives signed on "kovra-work-result"; its compact JSON
//    is the payload-hash input of the gossip check.
//  - DraftResultSubmission: compact JSON is the payload-hash input of POST
//    "/signed/submit-draft".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/int128.h"
#include "wire/cbor/records/work_request.h"
#include "codec/json/record.h"
#include "wire/caller_lists.h"
#include "wire/caller_texts.h"
#include "wire/signed_envelope.h"

namespace kovra::wire {

constexpr auto json_schema(json::Tag<WorkRequest>) {
  using R = WorkRequest;
  using json::field;
  return json::record<R>("WorkRequest", field("request_id", &R::request_id),
                         field<json::Text<kMaxPromptFieldBytes>>("prompt_context", &R::prompt_context),
                         field("min_tokens", &R::min_tokens),
                         field("created_at_ms", &R::created_at_ms, json::Presence::defaulted));
}

struct WorkResponse {
  std::string request_id;
  std::string peer_id;
  std::vector<std::string> draft_tokens;
  float latency_ms = 0;
  std::optional<u128> created_at_ms;
  bool operator==(const WorkResponse&) const = default;
};

constexpr auto json_schema(json::Tag<WorkResponse>) {
  using R = WorkResponse;
  using json::field;
  return json::record<R>("WorkResponse", field("request_id", &R::request_id),
                         field("peer_id", &R::peer_id), field<json::ListOf<json::Codec<std::string>, kMaxDraftTokenElements>>("draft_tokens", &R::draft_tokens),
                         field("latency_ms", &R::latency_ms),
                         field("created_at_ms", &R::created_at_ms, json::Presence::defaulted));
}

struct DraftResultSubmission {
  std::string work_id;
  std::string scout_id;
  std::string draft_text;
  std::optional<double> timestamp;
  std::optional<std::string> scout_mode;
  bool operator==(const DraftResultSubmission&) const = default;
};

constexpr auto json_schema(json::Tag<DraftResultSubmission>) {
  using R = DraftResultSubmission;
  using json::field;
  return json::record<R>("DraftResultSubmission", field("work_id", &R::work_id),
                         field("scout_id", &R::scout_id), field<json::Text<kMaxDraftFieldBytes>>("draft_text", &R::draft_text),
                         field("timestamp", &R::timestamp, json::Presence::defaulted),
                         field("scout_mode", &R::scout_mode, json::Presence::defaulted));
}

// A signed work result read from the bytes of one "kovra-work-result"
// message: one value, only white space after it, no path in errors.
json::JsonReadResult<SignedEnvelope<WorkResponse>> read_signed_work_response(
    std::string_view bytes);

}  // namespace kovra::wire
