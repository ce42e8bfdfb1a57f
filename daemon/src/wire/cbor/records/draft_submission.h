#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "codec/cbor/reader.h"

namespace kovra::wire {

// Request of "/kovra/kovra/verify/1.0.0": a scout's draft tokens for a task.
struct DraftSubmission {
  std::string task_id;
  std::string scout_peer_id;
  uint32_t seq_start = 0;
  std::vector<uint32_t> draft_tokens;

  enum class Field { kTaskId = 0, kScoutPeerId = 1, kSeqStart = 2, kDraftTokens = 3, kOther = 4 };

  // Appends the four-entry map in declaration order, shortest heads.
  void serialize_cbor(std::vector<uint8_t>& out) const;

  // Decodes one message from the start of `bytes`; what follows the map is
  // not examined. Integers must fit a four-byte head; a repeated or missing
  // field fails.
  static Result<DraftSubmission> deserialize_cbor(std::span<const uint8_t> bytes,
                                                  uint32_t nesting_budget = cbor::kDefaultNestingBudget);
  static Result<DraftSubmission> deserialize_cbor(cbor::Reader& reader);

  static Result<Field> deserialize_field_id(cbor::Reader& reader);

  // One line for logs:
  // DraftSubmission { task_id: "t", scout_peer_id: "p", seq_start: 0, draft_tokens: [1, 300] }
  void fmt_debug(std::string& sink) const;
  std::string debug_text() const;

  bool operator==(const DraftSubmission&) const = default;
};

}  // namespace kovra::wire
