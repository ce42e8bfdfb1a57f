/*
 * Encodes, decodes and prints a draft submission, which travels as a CBOR map with text keys.
 * Decoding opens the map, turns each key into a Field and reads its value into an optional slot,
 * and the record is built only once all four slots are filled. Keys may come in any order and
 * unknown ones are skipped, while encoding writes one fixed order. The first error ends the
 * decoding and is handed to the caller, so no partial record gets out.
 */
#include "wire/cbor/records/draft_submission.h"

#include <optional>

#include "wire/cbor/records/field_codec.h"
#include "codec/cbor/writer.h"

namespace kovra::wire {

void DraftSubmission::serialize_cbor(std::vector<uint8_t>& out) const {
  cbor::Writer w(out);
  // The count must equal the number of key and value pairs written below. A new field has to raise
  // it, or readers would stop before the last pair.
  w.begin_map(4);
  w.text("task_id");
  w.text(task_id);
  w.text("scout_peer_id");
  w.text(scout_peer_id);
  w.text("seq_start");
  w.unsigned_int(seq_start);
  w.text("draft_tokens");
  w.begin_array(draft_tokens.size());
  for (uint32_t t : draft_tokens) w.unsigned_int(t);
}

Result<DraftSubmission::Field> DraftSubmission::deserialize_field_id(cbor::Reader& reader) {
  auto key = cbor_fields::read_key(reader);
  if (!key) return key.error();
  if (*key == "task_id") return Field::kTaskId;
  if (*key == "scout_peer_id") return Field::kScoutPeerId;
  if (*key == "seq_start") return Field::kSeqStart;
  if (*key == "draft_tokens") return Field::kDraftTokens;
  // An unknown key is no error, so a peer may send additional fields. A key that is not text has
  // already failed in read_key.
  return Field::kOther;
}

Result<DraftSubmission> DraftSubmission::deserialize_cbor(std::span<const uint8_t> bytes, uint32_t nesting_budget) {
  cbor::Reader reader(bytes, nesting_budget);
  return deserialize_cbor(reader);
}

namespace {

Result<std::vector<uint32_t>> read_tokens(cbor::Reader& reader) {
  auto array = reader.enter_array();
  if (!array) return array.error();
  std::vector<uint32_t> tokens;
  if (array->remaining) tokens.reserve(static_cast<size_t>(*array->remaining));
  for (;;) {
    // Serves both array forms: next reports the end after the declared number of elements, or at
    // the break byte when the length is indefinite.
    auto more = reader.next(*array);
    if (!more) return more.error();
    if (!*more) break;
    auto t = cbor_fields::read_u32_narrow(reader);
    if (!t) return t.error();
    tokens.push_back(*t);
  }
  return tokens;
}

}  // namespace

Result<DraftSubmission> DraftSubmission::deserialize_cbor(cbor::Reader& reader) {
  auto map = cbor_fields::enter_record(reader, "DraftSubmission");
  if (!map) return map.error();
  // Empty optionals keep "not seen yet" apart from real values such as a seq_start of 0 or an
  // empty token list. They also let read_field_once notice a repeated key.
  std::optional<std::string> task_id;
  std::optional<std::string> scout_peer_id;
  std::optional<uint32_t> seq_start;
  std::optional<std::vector<uint32_t>> draft_tokens;
  // Passed on as a callable so that the text is read only after the duplicate check has passed.
  auto text = [&] { return reader.read_text(); };
  for (;;) {
    auto more = reader.next(*map);
    if (!more) return more.error();
    if (!*more) break;
    auto field = deserialize_field_id(reader);
    if (!field) return field.error();
    switch (*field) {
      case Field::kTaskId:
        if (auto s = cbor_fields::read_field_once(task_id, "task_id", text); !s) return s.error();
        break;
      case Field::kScoutPeerId:
        if (auto s = cbor_fields::read_field_once(scout_peer_id, "scout_peer_id", text); !s) return s.error();
        break;
      case Field::kSeqStart:
        if (auto s = cbor_fields::read_field_once(seq_start, "seq_start",
                                                  [&] { return cbor_fields::read_u32_narrow(reader); });
            !s) {
          return s.error();
        }
        break;
      case Field::kDraftTokens:
        if (auto s = cbor_fields::read_field_once(draft_tokens, "draft_tokens", [&] { return read_tokens(reader); });
            !s) {
          return s.error();
        }
        break;
      case Field::kOther:
        // The value must be consumed even though it is not used, or the next round would take it
        // for a key.
        if (auto s = reader.skip_value(); !s) return s.error();
        break;
    }
  }
  // The checks run in declaration order, so an empty map reports only task_id.
  if (!task_id) return cbor_fields::missing_field("task_id");
  if (!scout_peer_id) return cbor_fields::missing_field("scout_peer_id");
  if (!seq_start) return cbor_fields::missing_field("seq_start");
  if (!draft_tokens) return cbor_fields::missing_field("draft_tokens");
  return DraftSubmission{std::move(*task_id), std::move(*scout_peer_id), *seq_start, std::move(*draft_tokens)};
}

namespace {

void append_debug_string(std::string& sink, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  sink += '"';
  // The bytes are taken as unsigned because a signed char of 0x80 or above would be negative and
  // pass the test for control characters. As it is, the bytes of multi-byte UTF-8 characters are
  // copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': sink += "\\\""; break;
      case '\\': sink += "\\\\"; break;
      case '\n': sink += "\\n"; break;
      case '\r': sink += "\\r"; break;
      case '\t': sink += "\\t"; break;
      case '\0': sink += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          sink += "\\u{";
          if (c >= 0x10) sink += kHex[c >> 4];
          sink += kHex[c & 0xF];
          sink += '}';
        } else {
          sink += static_cast<char>(c);
        }
    }
  }
  sink += '"';
}

}  // namespace

void DraftSubmission::fmt_debug(std::string& sink) const {
  sink += "DraftSubmission { task_id: ";
  append_debug_string(sink, task_id);
  sink += ", scout_peer_id: ";
  append_debug_string(sink, scout_peer_id);
  sink += ", seq_start: ";
  sink += std::to_string(seq_start);
  sink += ", draft_tokens: [";
  for (size_t i = 0; i < draft_tokens.size(); ++i) {
    if (i) sink += ", ";
    sink += std::to_string(draft_tokens[i]);
  }
  sink += "] }";
}

std::string DraftSubmission::debug_text() const {
  std::string s;
  fmt_debug(s);
  return s;
}

}  // namespace kovra::wire
