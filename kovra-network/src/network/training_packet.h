#pragma once

#include <string>
#include <string_view>

#include "network/tensor_types.h"
#include "codec/json/reader.h"
#include "codec/json/record.h"

namespace kovra::network {

// Appends {"packet_type":"forward_pass"|"backward_pass","payload":{...}},
// tag first, no white space.
void serialize_json(const TrainingGossipPacket& packet, std::string& out);

// Reads one gossip message. The two members may come in either order; a
// payload that comes before its tag is kept as a JsonContent and decoded
// once the tag is known. Also takes the array form [tag, payload]. Only
// white space may follow. The error's positioned_message() is the text to
// log ("... at line L column C").
json::JsonReadResult<TrainingGossipPacket> read_training_packet_json(std::string_view bytes);

// The two forms of the packet, after the opening "{" or "[" was consumed
// (and its depth level taken); `input` is the reader's whole text.
bool read_training_packet_map(json::JsonReader& r, std::string_view input, TrainingGossipPacket& out);
bool read_training_packet_seq(json::JsonReader& r, TrainingGossipPacket& out);

// The tag as a JSON string only (array form).
bool read_training_packet_tag(json::JsonReader& r, size_t& kind);
// The value of "packet_type": a string, or {"forward_pass": null}.
bool read_training_packet_tag_value(json::JsonReader& r, size_t& kind);

enum class TrainingPacketField { tag, payload, other };
TrainingPacketField training_packet_field_visitor(std::string_view key);

}  // namespace kovra::network
