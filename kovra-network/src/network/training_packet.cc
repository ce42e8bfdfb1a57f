/*
 * Reads and writes a training packet as a tag naming the pass plus the payload record.
 * `read_training_packet_json` picks the object or the array form by the first character. When the
 * tag is known the payload is parsed straight from the reader; when an object gives its payload
 * first, the value is copied and converted once the tag arrives. The reader is passed through all
 * steps and carries the error out.
 */
#include "network/training_packet.h"

#include <array>

#include "network/json_content.h"
#include "network/tensor_json.h"
#include "codec/json/writer.h"

namespace kovra::network {
namespace {

using json::JsonReader;

// The order must match the alternatives of the packet's variant, since the writer indexes this
// table with `pass.index()` and the readers use the position found as `kind`.
constexpr std::array<std::string_view, 2> kTags = {"forward_pass", "backward_pass"};
constexpr std::string_view kExpectedPacket = "adjacently tagged enum TrainingGossipPacket";

// The record is built in a local and moved in on success, so a failed read leaves `out` as it was.
bool read_payload_direct(JsonReader& r, size_t kind, TrainingGossipPacket& out) {
  if (kind == 0) {
    ForwardPassActivation a;
    if (!read_forward_pass_activation_json(r, a)) return false;
    out.pass = std::move(a);
  } else {
    BackwardPassGradient g;
    if (!read_backward_pass_gradient_json(r, g)) return false;
    out.pass = std::move(g);
  }
  return true;
}

// Errors of the buffered copy are reported where the reader stands: just
// after the tag's value.
bool read_payload_buffered(JsonReader& r, size_t kind, const JsonContent& content,
                           TrainingGossipPacket& out) {
  if (kind == 0) {
    auto a = read_forward_pass_activation_buffered(content);
    if (!a.ok()) return r.fail_data(a.error().message());
    out.pass = std::move(a).value();
  } else {
    auto g = read_backward_pass_gradient_buffered(content);
    if (!g.ok()) return r.fail_data(g.error().message());
    out.pass = std::move(g).value();
  }
  return true;
}

}  // namespace

// The tag is written first, so reading this output back takes the direct path without a buffered
// copy.
void serialize_json(const TrainingGossipPacket& packet, std::string& out) {
  out += "{\"packet_type\":";
  json::append_string(out, kTags[packet.pass.index()]);
  out += ",\"payload\":";
  std::visit([&](const auto& record) { serialize_json(record, out); }, packet.pass);
  out += '}';
}

TrainingPacketField training_packet_field_visitor(std::string_view key) {
  if (key == "packet_type") return TrainingPacketField::tag;
  if (key == "payload") return TrainingPacketField::payload;
  return TrainingPacketField::other;
}

bool read_training_packet_tag_value(JsonReader& r, size_t& kind) { return r.read_unit_variant(kTags, kind); }

// For the array form: anything but a string is refused before the variant reader sees it, a check
// the object form's tag does not make.
bool read_training_packet_tag(JsonReader& r, size_t& kind) {
  if (r.peek() != '"') return r.fail_invalid_type("variant identifier");
  return r.read_unit_variant(kTags, kind);
}

// Expects the opening brace consumed and `input` to be the same text `r` reads. Keys may come in
// either order: with the payload first the state goes from start to payload_buffered to complete,
// with the tag first from start to tag_read to complete. Other keys are skipped in any state.
bool read_training_packet_map(JsonReader& r, std::string_view input, TrainingGossipPacket& out) {
  enum class State { start, tag_read, payload_buffered, complete } state = State::start;
  size_t kind = 0;
  JsonContent buffered;
  bool first = true;
  for (;;) {
    std::string_view key;
    int k = r.next_key(first, key);
    if (k < 0) return false;
    if (k == 0) break;
    switch (training_packet_field_visitor(key)) {
      case TrainingPacketField::other:
        if (!r.object_colon() || !r.skip_value()) return false;
        break;
      case TrainingPacketField::tag:
        // A repeat is refused on its key, before its value is read. In payload_buffered the tag is
        // still new, so that state is not tested.
        if (state == State::tag_read || state == State::complete) return r.fail_duplicate_field("packet_type");
        if (!r.object_colon() || !read_training_packet_tag_value(r, kind)) return false;
        if (state == State::payload_buffered) {
          if (!read_payload_buffered(r, kind, buffered, out)) return false;
          // Frees the copy now that the record has been built from it.
          buffered = JsonContent{};
          state = State::complete;
        } else {
          state = State::tag_read;
        }
        break;
      case TrainingPacketField::payload:
        if (state == State::payload_buffered || state == State::complete) {
          return r.fail_duplicate_field("payload");
        }
        if (!r.object_colon()) return false;
        if (state == State::tag_read) {
          if (!read_payload_direct(r, kind, out)) return false;
          state = State::complete;
        } else {
          if (!deserialize_json_content(r, input, buffered)) return false;
          state = State::payload_buffered;
        }
        break;
    }
  }
  r.advance();  // "}"
  if (state == State::tag_read) return r.fail_missing_field("payload");
  // Covers both start and payload_buffered, so an empty object and one with just a payload name
  // the missing tag.
  if (state != State::complete) return r.fail_missing_field("packet_type");
  r.leave();
  return true;
}

// The tag has to come first here, so the payload can be parsed directly. The reported length is
// the number of elements found, 0 or 1.
bool read_training_packet_seq(JsonReader& r, TrainingGossipPacket& out) {
  bool first = true;
  int e = r.next_element(first);
  if (e < 0) return false;
  if (e == 0) {
    r.advance();
    return r.fail_invalid_length(0, kExpectedPacket);
  }
  size_t kind = 0;
  if (!read_training_packet_tag(r, kind)) return false;
  e = r.next_element(first);
  if (e < 0) return false;
  if (e == 0) {
    r.advance();
    return r.fail_invalid_length(1, kExpectedPacket);
  }
  if (!read_payload_direct(r, kind, out)) return false;
  // Requires the array to close after the payload, so a third element fails.
  if (!r.end_array()) return false;
  r.leave();
  return true;
}

json::JsonReadResult<TrainingGossipPacket> read_training_packet_json(std::string_view bytes) {
  JsonReader r(bytes, false);
  TrainingGossipPacket packet;
  bool ok = false;
  switch (r.peek()) {
    case -1:
      ok = r.fail_eof_value();
      break;
    case '{':
      // Each successful `enter` is paired with the `leave` at the end of the map or sequence
      // reader. Failure paths skip it, as the reader is then used just for its error.
      ok = r.enter();
      if (ok) {
        r.advance();
        ok = read_training_packet_map(r, bytes, packet);
      }
      break;
    case '[':
      ok = r.enter();
      if (ok) {
        r.advance();
        ok = read_training_packet_seq(r, packet);
      }
      break;
    default:
      ok = r.fail_invalid_type(kExpectedPacket);
      break;
  }
  // `finish` is reached only after a successful read, so an earlier error is the one returned.
  if (!ok || !r.finish()) return r.error();
  return packet;
}

}  // namespace kovra::network
