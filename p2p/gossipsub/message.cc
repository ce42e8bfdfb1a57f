#include "p2p/gossipsub/message.h"

#include <array>
#include <string_view>

#include "p2p/core/varint.h"

namespace kovra::p2p::gossipsub {
namespace {

constexpr std::string_view kSignPrefix = "libp2p-pubsub:";

// The bytes a signature covers: the prefix, then the message encoded
// without its signature and key, written into out. Every message is signed
// or checked once, so this skips protobuf's copy-then-encode: proto2 writes
// present fields in field-number order and unknown fields last, which is
// what the loop below does; a message with unknown fields (rare, and odd)
// still takes protobuf's own path so that it encodes exactly as before.
void signing_input(const pb::Message& m, Bytes& out) {
  out.clear();
  append(out, as_bytes(kSignPrefix));
  if (!m.unknown_fields().empty()) {
    pb::Message bare = m;
    bare.clear_signature();
    bare.clear_key();
    append(out, as_bytes(bare.SerializeAsString()));
    return;
  }
  const auto field = [&out](bool present, std::uint64_t number, const std::string& value) {
    if (!present) return;
    append_uvarint(out, number << 3 | 2);  // length-delimited
    append_uvarint(out, value.size());
    append(out, as_bytes(value));
  };
  out.reserve(out.size() + m.from().size() + m.data().size() + m.seqno().size() + m.topic().size() + 24);
  field(m.has_from(), 1, m.from());
  field(m.has_data(), 2, m.data());
  field(m.has_seqno(), 3, m.seqno());
  field(m.has_topic(), 4, m.topic());
}

// One buffer per thread for signing inputs: they are built and dropped at
// message rate.
Bytes& signing_buffer() {
  thread_local Bytes buffer;
  return buffer;
}

// The base58 text of a message source. Encoding is quadratic in the id's
// length and every id needs it, while a node hears from few sources at a
// time; so each thread keeps the last few it made.
std::string source_text(const PeerId& source) {
  struct Entry {
    Bytes bytes;
    std::string text;
  };
  thread_local std::array<Entry, 8> recent;
  thread_local std::size_t next = 0;
  for (const Entry& e : recent) {
    if (!e.text.empty() && e.bytes == source.bytes()) return e.text;
  }
  Entry& slot = recent[next];
  next = (next + 1) % recent.size();
  slot.bytes = source.bytes();
  slot.text = source.to_base58();
  return slot.text;
}

std::uint64_t seqno_of(const std::string& bytes) {
  std::uint64_t seqno = 0;
  for (char c : bytes) seqno = (seqno << 8) | static_cast<std::uint8_t>(c);
  return seqno;
}

}  // namespace

std::optional<Origin> claimed_origin(const pb::Message& m) {
  if (!m.has_from() || !m.has_seqno() || m.seqno().size() != 8) return std::nullopt;
  // Every received message is looked at here first, on the event loop,
  // and a busy one brings the same few sources over and over: each thread
  // keeps the last few it parsed, with their text.
  struct Known {
    std::string from;
    std::optional<PeerId> source;
    std::string text;
  };
  thread_local std::array<Known, 8> recent;
  thread_local std::size_t next = 0;
  const Known* known = nullptr;
  for (const Known& k : recent) {
    if (k.source && k.from == m.from()) {
      known = &k;
      break;
    }
  }
  if (known == nullptr) {
    auto source = PeerId::from_bytes(as_bytes(m.from()));
    if (!source.ok()) return std::nullopt;
    Known& slot = recent[next];
    next = (next + 1) % recent.size();
    slot.text = source_text(*source);
    slot.source = std::move(source).value();
    slot.from = m.from();
    known = &slot;
  }
  return Origin{*known->source, known->text + std::to_string(seqno_of(m.seqno()))};
}

std::string message_id(const PeerId& source, std::uint64_t seqno) {
  return source_text(source) + std::to_string(seqno);
}

pb::Message unsigned_message(const PeerId& self, std::string topic, ByteView data,
                             std::uint64_t seqno) {
  pb::Message m;
  m.set_from(to_string(self.bytes()));
  m.set_data(to_string(data));
  std::string seq(8, '\0');
  for (int i = 7; i >= 0; --i, seqno >>= 8) seq[static_cast<std::size_t>(i)] = static_cast<char>(seqno & 0xff);
  m.set_seqno(seq);
  m.set_topic(std::move(topic));
  return m;
}

void sign_prepared(const Ed25519Keypair& key, pb::Message& m) {
  Bytes& input = signing_buffer();
  signing_input(m, input);
  m.set_signature(to_string(key.sign(input)));
}

pb::Message sign_message(const Ed25519Keypair& key, const PeerId& self, std::string topic,
                         ByteView data, std::uint64_t seqno) {
  pb::Message m = unsigned_message(self, std::move(topic), data, seqno);
  sign_prepared(key, m);
  return m;
}

Result<Verified> verify_message(const pb::Message& m, std::size_t max_data) {
  if (m.data().size() > max_data) return Error("gossipsub message data exceeds the limit");
  if (!m.has_topic()) return Error("gossipsub message has no topic");
  if (!m.has_from()) return Error("gossipsub message has no source");
  if (!m.has_seqno() || m.seqno().size() != 8) {
    return Error("gossipsub message has no 8-byte sequence number");
  }
  if (!m.has_signature()) return Error("gossipsub message is not signed");
  auto source = PeerId::from_bytes(as_bytes(m.from()));
  if (!source.ok()) return Error("gossipsub message source is not a peer id");
  PublicKey key;
  if (m.has_key()) {
    auto decoded = PublicKey::decode(as_bytes(m.key()));
    if (!decoded.ok() || !source->matches(*decoded)) {
      return Error("gossipsub message key does not match its source");
    }
    key = std::move(decoded).value();
  } else if (auto inlined = source->public_key()) {
    key = std::move(*inlined);
  } else {
    return Error("gossipsub message carries no key for its source");
  }
  Bytes& input = signing_buffer();
  signing_input(m, input);
  if (!key.verify(input, as_bytes(m.signature()))) {
    return Error("gossipsub message signature is invalid");
  }
  Verified v{std::move(source).value(), seqno_of(m.seqno()), {}};
  v.id = message_id(v.source, v.seqno);
  return v;
}

}  // namespace kovra::p2p::gossipsub
