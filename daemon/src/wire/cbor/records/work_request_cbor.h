#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "codec/cbor/reader.h"
#include "wire/cbor/records/work_request.h"

// CBOR form of WorkRequest for "/kovra/control/work/1.0.0"; the reply of
// that protocol is a single CBOR text string (Writer::text / Reader::read_text).
namespace kovra::wire {

enum class WorkRequestField { kRequestId = 0, kPromptContext = 1, kMinTokens = 2, kCreatedAtMs = 3, kOther = 4 };

// Appends a definite map of four entries in declaration order. A missing
// created_at_ms is written as null; a value of 2^64 or more as a bignum.
void serialize_work_request_cbor(const WorkRequest& request, std::vector<uint8_t>& out);

// Reads one WorkRequest at the reader's position. min_tokens must fit a
// four-byte head and int32; created_at_ms takes null or undefined as none
// and costs one more nesting level otherwise.
Result<WorkRequest> deserialize_work_request_cbor(cbor::Reader& reader);
Result<WorkRequest> deserialize_work_request_cbor(std::span<const uint8_t> bytes,
                                                  uint32_t nesting_budget = cbor::kDefaultNestingBudget);

// Reads one map key and names the field it selects.
Result<WorkRequestField> work_request_field_id_cbor(cbor::Reader& reader);

}  // namespace kovra::wire
