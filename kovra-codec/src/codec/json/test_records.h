/*
 * Sample records that give the JSON engine flat, optional, repeated and nested shapes to work on.
 * Each struct has a json_schema overload that pairs JSON names with member pointers. Signed holds
 * an Envelope, which holds a Chat, which holds a list of Message, so one value exercises several
 * levels of nesting.
 */
#pragma once

// Small records used by the engine's own tests.

#include <optional>
#include <string>
#include <vector>

#include "codec/json/record.h"

namespace kovra::json::testing {

struct Toggle {
  bool enabled = false;
};
// The unnamed Tag parameter only selects the overload. Because Toggle is a template argument of
// the tag, argument-dependent lookup can find this function in the type's own namespace. The
// schema name is a separate string and need not match the C++ type name.
constexpr auto json_schema(Tag<Toggle>) {
  return record<Toggle>("ParticipationToggle", field("enabled", &Toggle::enabled));
}

struct Message {
  std::string role;
  std::string content;
};
constexpr auto json_schema(Tag<Message>) {
  return record<Message>("ChatMessage", field("role", &Message::role),
                         field("content", &Message::content));
}

struct Chat {
  std::optional<std::string> model;
  std::vector<Message> messages;
  std::optional<bool> stream;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> max_new_tokens;
};
// Fields are written in the order listed here, and tests compare the exact bytes, so reordering
// these calls changes the expected text.
constexpr auto json_schema(Tag<Chat>) {
  return record<Chat>("ChatRequest", field("model", &Chat::model),
                      field("messages", &Chat::messages), field("stream", &Chat::stream),
                      field("max_tokens", &Chat::max_tokens),
                      field("max_new_tokens", &Chat::max_new_tokens));
}

// One field of each scalar type.
struct Scalars {
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  u128 big = 0;
  // Wrapping the 128-bit integer covers the case where a wide value may also be null.
  std::optional<u128> opt_big;
  float f32 = 0;
  double f64 = 0;
  std::string text;
};
// Every field here passes Presence::defaulted, whereas the other schemas in this header leave that
// argument out.
constexpr auto json_schema(Tag<Scalars>) {
  return record<Scalars>(
      "Scalars", field("u32", &Scalars::u32, Presence::defaulted),
      field("u64", &Scalars::u64, Presence::defaulted),
      field("i32", &Scalars::i32, Presence::defaulted),
      field("i64", &Scalars::i64, Presence::defaulted),
      field("u8", &Scalars::u8, Presence::defaulted),
      field("big", &Scalars::big, Presence::defaulted),
      field("opt_big", &Scalars::opt_big, Presence::defaulted),
      field("f32", &Scalars::f32, Presence::defaulted),
      field("f64", &Scalars::f64, Presence::defaulted),
      field("text", &Scalars::text, Presence::defaulted));
}

struct Envelope {
  std::string signer;
  std::uint64_t nonce = 0;
  Chat payload;
};
constexpr auto json_schema(Tag<Envelope>) {
  return record<Envelope>("SignedEnvelope", field("signer", &Envelope::signer),
                          field("nonce", &Envelope::nonce), field("payload", &Envelope::payload));
}

// The deepest shape here: a message role sits at envelope.payload.messages[0].role.
struct Signed {
  Envelope envelope;
};
constexpr auto json_schema(Tag<Signed>) {
  return record<Signed>("SignedRequest", field("envelope", &Signed::envelope));
}

}  // namespace kovra::json::testing
