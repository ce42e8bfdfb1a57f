/*
 * Writes and reads WorkRequest as a CBOR map with text keys. Writing emits the four entries in a
 * fixed order. Reading enters the map, turns each key into a WorkRequestField and dispatches on
 * it, collecting values in optionals so that repeated and missing fields can be told apart from
 * present ones. All steps share one reader, so each branch must consume exactly the value that
 * belongs to its key before the next key is read.
 */
#include "wire/cbor/records/work_request_cbor.h"

#include <limits>

#include "wire/cbor/records/field_codec.h"
#include "codec/cbor/writer.h"

namespace kovra::wire {

using cbor::MajorType;

void serialize_work_request_cbor(const WorkRequest& request, std::vector<uint8_t>& out) {
  cbor::Writer w(out);
  // The count must match the key and value pairs written below; a new field needs a higher count
  // as well.
  w.begin_map(4);
  w.text("request_id");
  w.text(request.request_id);
  w.text("prompt_context");
  w.text(request.prompt_context);
  w.text("min_tokens");
  w.signed_int(request.min_tokens);
  w.text("created_at_ms");
  if (request.created_at_ms) {
    w.unsigned_big(*request.created_at_ms);
  } else {
    // The entry is kept even without a value, because the head has already promised four.
    w.null();
  }
}

Result<WorkRequestField> work_request_field_id_cbor(cbor::Reader& reader) {
  auto key = cbor_fields::read_key(reader);
  if (!key) return key.error();
  if (*key == "request_id") return WorkRequestField::kRequestId;
  if (*key == "prompt_context") return WorkRequestField::kPromptContext;
  if (*key == "min_tokens") return WorkRequestField::kMinTokens;
  if (*key == "created_at_ms") return WorkRequestField::kCreatedAtMs;
  // The value is still unread here, so the caller has to skip it.
  return WorkRequestField::kOther;
}

namespace {

// CBOR stores a negative number n as the argument -1 - n, so both signs arrive as an unsigned
// argument and are range-checked together.
Result<int32_t> read_min_tokens(cbor::Reader& reader) {
  const size_t at = reader.position();
  auto h = reader.read_head();
  if (!h) return h.error();
  if (h->major != MajorType::kUnsigned && h->major != MajorType::kNegative) {
    return reader.type_error(*h, at, "i32");
  }
  // Width is checked apart from value: 4 sent as 1b 00 00 00 00 00 00 00 04 is refused although it
  // would fit.
  if (h->argument_size > 4) return reader.fail_at(at, "invalid value: 64-bit integer, expected i32");
  constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
  // One limit serves both signs: the argument 2147483647 gives either the largest int32 or -1 -
  // 2147483647 = -2147483648, the smallest. It also keeps the cast below exact.
  if (h->argument > kMax) return reader.fail_at(at, "invalid value: " + cbor::describe(*h) + ", expected i32");
  const auto arg = static_cast<int32_t>(h->argument);
  return h->major == MajorType::kUnsigned ? arg : -1 - arg;
}

Result<std::optional<u128>> read_created_at(cbor::Reader& reader) {
  // Only peeks, so that read_u128 still finds the head when the value is a number.
  auto h = reader.peek_head();
  if (!h) return h.error();
  if (h->major == MajorType::kSimple && (h->info == cbor::kNull || h->info == cbor::kUndefined)) {
    (void)reader.read_head();
    // A successful result holding an empty optional, distinct from a failed read.
    return std::optional<u128>();
  }
  // Taken only once null and undefined are ruled out, so those cost no nesting level.
  if (auto s = reader.take_level(); !s) return s.error();
  auto v = cbor_fields::read_u128(reader);
  if (!v) return v.error();
  reader.give_level();
  return std::optional<u128>(*v);
}

}  // namespace

Result<WorkRequest> deserialize_work_request_cbor(std::span<const uint8_t> bytes, uint32_t nesting_budget) {
  cbor::Reader reader(bytes, nesting_budget);
  return deserialize_work_request_cbor(reader);
}

Result<WorkRequest> deserialize_work_request_cbor(cbor::Reader& reader) {
  auto map = cbor_fields::enter_record(reader, "WorkRequest");
  if (!map) return map.error();
  std::optional<std::string> request_id;
  std::optional<std::string> prompt_context;
  std::optional<int32_t> min_tokens;
  // created_at_ms is also empty after a null, so it cannot show whether the key was met; without
  // this flag, null followed by 5 would pass as a single entry.
  bool created_seen = false;
  std::optional<u128> created_at_ms;
  auto text = [&] { return reader.read_text(); };
  for (;;) {
    auto more = reader.next(*map);
    if (!more) return more.error();
    if (!*more) break;
    auto field = work_request_field_id_cbor(reader);
    if (!field) return field.error();
    switch (*field) {
      case WorkRequestField::kRequestId:
        if (auto s = cbor_fields::read_field_once(request_id, "request_id", text); !s) return s.error();
        break;
      case WorkRequestField::kPromptContext:
        if (auto s = cbor_fields::read_field_once(prompt_context, "prompt_context", text); !s) return s.error();
        break;
      case WorkRequestField::kMinTokens:
        if (auto s = cbor_fields::read_field_once(min_tokens, "min_tokens", [&] { return read_min_tokens(reader); });
            !s) {
          return s.error();
        }
        break;
      case WorkRequestField::kCreatedAtMs: {
        if (created_seen) return cbor_fields::duplicate_field("created_at_ms");
        auto v = read_created_at(reader);
        if (!v) return v.error();
        created_seen = true;
        created_at_ms = *v;
        break;
      }
      case WorkRequestField::kOther:
        if (auto s = reader.skip_value(); !s) return s.error();
        break;
    }
  }
  // Checked only after the map ends, since keys may come in any order. An absent created_at_ms is
  // not an error and stays empty.
  if (!request_id) return cbor_fields::missing_field("request_id");
  if (!prompt_context) return cbor_fields::missing_field("prompt_context");
  if (!min_tokens) return cbor_fields::missing_field("min_tokens");
  // The initializers go by position and must follow the member order of WorkRequest; swapping the
  // two strings would still compile.
  return WorkRequest{std::move(*request_id), std::move(*prompt_context), *min_tokens, created_at_ms};
}

}  // namespace kovra::wire
