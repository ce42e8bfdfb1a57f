/*
 * Drives either role of the key exchange purely on byte buffers, with no I/O of its own. The
 * constructor makes the keys, and an initiator queues its first message there. From then on feed()
 * cuts the input into length-prefixed frames and hands each to on_message(), which acts on step_
 * and queues the reply in output_. Both sides must mix the same values into state_ in the same
 * order, or the next decryption fails. Once step_ is kDone, into_session() splits state_ into the
 * two transport ciphers.
 */
#include "p2p/noise/handshake.h"

#include <sodium.h>

#include <algorithm>

#include "p2p/noise/payload.pb.h"

namespace kovra::p2p::noise {
namespace {

void x25519_keypair(Key& priv, Key& pub) {
  // Any 32 random bytes will do as a private key, because X25519 clamps the scalar during the
  // multiplication.
  randombytes_buf(priv.data(), priv.size());
  crypto_scalarmult_base(pub.data(), priv.data());
}

// Diffie-Hellman; fails for a low-order remote key (all-zero result).
Result<Key> dh(const Key& priv, const Key& pub) {
  Key out{};
  if (crypto_scalarmult(out.data(), priv.data(), pub.data()) != 0) {
    return Error("noise: invalid remote ephemeral or static key");
  }
  return out;
}

// Shared by payload(), which signs this text, and check_payload(), which verifies it, so both
// build exactly the same bytes.
Bytes signed_text(const Key& static_pub) {
  Bytes msg = to_bytes(kSignaturePrefix);
  msg.insert(msg.end(), static_pub.begin(), static_pub.end());
  return msg;
}

}  // namespace

Handshake::Handshake(const Ed25519Keypair& identity, HandshakeConfig config)
    : identity_(identity), config_(std::move(config)) {
  // sodium_init() returns 1 when the library is already initialised, so only a negative result is
  // a failure. A constructor can't return a Status; the failure surfaces at the first feed().
  if (sodium_init() < 0) {
    step_ = Step::kFailed;
    return;
  }
  // The static key is also new for each handshake. The lasting identity comes in only through the
  // signature in payload().
  x25519_keypair(s_priv_, s_pub_);
  x25519_keypair(e_priv_, e_pub_);
  state_.mix_hash(config_.prologue);
  if (config_.role == Role::kInitiator) {
    // -> e (with an empty payload)
    Bytes msg(e_pub_.begin(), e_pub_.end());
    // No key has been mixed in yet, so encrypting the empty payload adds no bytes: the message
    // stays at 32 bytes, 34 once framed.
    state_.mix_hash(e_pub_);
    (void)state_.encrypt_and_hash({}, msg);
    write_frame(msg);
    step_ = Step::kReadEES;
  } else {
    step_ = Step::kReadE;
  }
}

Status Handshake::fail(std::string why) {
  step_ = Step::kFailed;
  return Error(std::move(why));
}

void Handshake::write_frame(const Bytes& message) {
  // The length goes out high byte first and does not count itself: a 300-byte message is preceded
  // by 0x01 0x2c.
  output_.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  output_.push_back(static_cast<std::uint8_t>(message.size() & 0xff));
  append(output_, message);
}

Bytes Handshake::payload() const {
  pb::NoiseHandshakePayload p;
  const Bytes key = identity_.public_key().encode();
  const Bytes sig = identity_.sign(signed_text(s_pub_));
  p.set_identity_key(std::string(key.begin(), key.end()));
  p.set_identity_sig(std::string(sig.begin(), sig.end()));
  if (!config_.stream_muxers.empty()) {
    for (const auto& m : config_.stream_muxers) p.mutable_extensions()->add_stream_muxers(m);
  }
  std::string out;
  p.SerializeToString(&out);
  return to_bytes(out);
}

Status Handshake::check_payload(ByteView bytes) {
  pb::NoiseHandshakePayload p;
  if (!p.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Error("noise: invalid handshake payload");
  }
  auto key = PublicKey::decode(as_bytes(p.identity_key()));
  if (!key.ok()) return key.error().context("noise: invalid identity key");
  // Needs rs_ to hold the decrypted static key already. The signature ties that key to the
  // identity, so a valid identity key alone proves nothing.
  if (!key->verify(signed_text(rs_), as_bytes(p.identity_sig()))) {
    return Error("noise: identity signature does not match the static key");
  }
  PeerId peer = PeerId::from_public_key(*key);
  if (config_.expected_peer && *config_.expected_peer != peer) {
    return Error("noise: remote is " + peer.to_base58() + ", expected " +
                 config_.expected_peer->to_base58());
  }
  // The remote's details are stored only after the signature and any expected peer have been
  // checked.
  remote_key_ = std::move(key).value();
  remote_peer_ = std::move(peer);
  if (p.has_extensions()) {
    for (const auto& m : p.extensions().stream_muxers()) remote_muxers_.push_back(m);
  }
  return ok_status();
}

Status Handshake::feed(ByteView data) {
  if (step_ == Step::kFailed) return Error("noise handshake already failed");
  if (step_ == Step::kDone) {
    append(rest_, data);
    return ok_status();
  }
  append(input_, data);
  std::size_t pos = 0;
  // One call may bring part of a frame or several frames. The loop stops at kDone because what
  // follows is transport ciphertext, not a handshake message.
  while (step_ != Step::kDone && step_ != Step::kFailed && input_.size() - pos >= 2) {
    const std::size_t len = (static_cast<std::size_t>(input_[pos]) << 8) | input_[pos + 1];
    if (input_.size() - pos - 2 < len) break;
    auto st = on_message(ByteView(input_).subspan(pos + 2, len));
    pos += 2 + len;
    // Some paths in on_message() return an error without calling fail(), so the failure is made
    // final here.
    if (!st.ok()) {
      step_ = Step::kFailed;
      return st;
    }
  }
  if (step_ == Step::kDone) {
    // pos is just past the last handshake frame, so the remainder goes to take_rest() undecoded.
    rest_.assign(input_.begin() + static_cast<std::ptrdiff_t>(pos), input_.end());
    input_.clear();
  } else {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  return ok_status();
}

Status Handshake::on_message(ByteView msg) {
  switch (step_) {
    case Step::kReadE: {  // responder: -> e
      if (msg.size() < 32) return fail("noise: first handshake message too short");
      std::copy(msg.begin(), msg.begin() + 32, re_.begin());
      state_.mix_hash(re_);
      Bytes ignored;
      auto st = state_.decrypt_and_hash(msg.subspan(32), ignored);
      if (!st.ok()) return st;
      return write_message_two();
    }
    case Step::kReadEES: {  // initiator: <- e, ee, s, es
      // The minimum is a 32-byte ephemeral key, a 32-byte static key with its 16-byte tag, and a
      // payload tag: 96 bytes.
      if (msg.size() < 32 + 32 + kTagSize) return fail("noise: second handshake message too short");
      std::copy(msg.begin(), msg.begin() + 32, re_.begin());
      state_.mix_hash(re_);
      auto ee = dh(e_priv_, re_);
      if (!ee.ok()) return ee.error();
      // The ee secret must be mixed in before the next step, as the responder encrypted its static
      // key under it.
      state_.mix_key(*ee);
      Bytes rs;
      auto st = state_.decrypt_and_hash(msg.subspan(32, 32 + kTagSize), rs);
      if (!st.ok()) return st.error().context("noise: cannot decrypt remote static key");
      // The input was 32 bytes plus the tag, so a successful decryption yields exactly the 32
      // bytes that rs_ holds.
      std::copy(rs.begin(), rs.end(), rs_.begin());
      auto es = dh(e_priv_, rs_);
      if (!es.ok()) return es.error();
      state_.mix_key(*es);
      Bytes remote_payload;
      st = state_.decrypt_and_hash(msg.subspan(32 + 32 + kTagSize), remote_payload);
      if (!st.ok()) return st.error().context("noise: cannot decrypt handshake payload");
      st = check_payload(remote_payload);
      if (!st.ok()) return st;
      return write_message_three();
    }
    case Step::kReadS: {  // responder: -> s, se
      if (msg.size() < 32 + kTagSize + kTagSize) return fail("noise: third handshake message too short");
      Bytes rs;
      auto st = state_.decrypt_and_hash(msg.first(32 + kTagSize), rs);
      if (!st.ok()) return st.error().context("noise: cannot decrypt remote static key");
      std::copy(rs.begin(), rs.end(), rs_.begin());
      // The initiator reaches the same secret from its static private key and our ephemeral public
      // key, in write_message_three().
      auto se = dh(e_priv_, rs_);
      if (!se.ok()) return se.error();
      state_.mix_key(*se);
      Bytes remote_payload;
      st = state_.decrypt_and_hash(msg.subspan(32 + kTagSize), remote_payload);
      if (!st.ok()) return st.error().context("noise: cannot decrypt handshake payload");
      st = check_payload(remote_payload);
      if (!st.ok()) return st;
      step_ = Step::kDone;
      return ok_status();
    }
    default: return fail("noise: unexpected handshake message");
  }
}

Status Handshake::write_message_two() {
  // <- e, ee, s, es
  Bytes msg(e_pub_.begin(), e_pub_.end());
  state_.mix_hash(e_pub_);
  auto ee = dh(e_priv_, re_);
  if (!ee.ok()) return ee.error();
  state_.mix_key(*ee);
  auto st = state_.encrypt_and_hash(s_pub_, msg);
  if (!st.ok()) return st;
  // Mirrors the initiator's es step, with the private and public halves swapped between the sides.
  auto es = dh(s_priv_, re_);
  if (!es.ok()) return es.error();
  state_.mix_key(*es);
  st = state_.encrypt_and_hash(payload(), msg);
  if (!st.ok()) return st;
  write_frame(msg);
  step_ = Step::kReadS;
  return ok_status();
}

Status Handshake::write_message_three() {
  // -> s, se
  Bytes msg;
  // Encrypted under the key left by es in message two; se is mixed in only afterwards and protects
  // the payload.
  auto st = state_.encrypt_and_hash(s_pub_, msg);
  if (!st.ok()) return st;
  auto se = dh(s_priv_, re_);
  if (!se.ok()) return se.error();
  state_.mix_key(*se);
  st = state_.encrypt_and_hash(payload(), msg);
  if (!st.ok()) return st;
  write_frame(msg);
  step_ = Step::kDone;
  return ok_status();
}

std::optional<std::string> Handshake::negotiated_muxer() const {
  // The lists are arranged by role, not by local and remote, so both sides walk the initiator's
  // preferences and reach the same answer.
  const auto& initiator = config_.role == Role::kInitiator ? config_.stream_muxers : remote_muxers_;
  const auto& responder = config_.role == Role::kInitiator ? remote_muxers_ : config_.stream_muxers;
  for (const auto& m : initiator) {
    if (std::find(responder.begin(), responder.end(), m) != responder.end()) return m;
  }
  return std::nullopt;
}

Session Handshake::into_session() {
  // The first key is for initiator-to-responder traffic. Session takes the sending cipher first,
  // so the responder passes the pair in reverse.
  auto [k1, k2] = state_.split();
  CipherState c1, c2;
  c1.initialize_key(k1);
  c2.initialize_key(k2);
  if (config_.role == Role::kInitiator) return Session(std::move(c1), std::move(c2));
  return Session(std::move(c2), std::move(c1));
}

}  // namespace kovra::p2p::noise
