/*
 * Runs both ends of the STUN connectivity checks that open a connection. The dialing end makes a
 * random credential, sends binding requests signed with it and recognises the answers by
 * transaction ID. The listening end learns the credential from the request itself, checks the
 * signature with it and signs its answer the same way. Messages arrive already parsed, with the
 * raw packet alongside because the signature covers its bytes. Only the dialing end keeps state
 * between packets.
 */
#include "p2p/transport/webrtc_direct/ice.h"

#include <openssl/rand.h>

#include <algorithm>

namespace kovra::p2p::webrtc_direct {

namespace {

// Our candidate's priority as a peer-reflexive one (RFC 8445 5.1.2: type
// preference 110, one component), which is what a check carries.
constexpr std::uint32_t kPrflxPriority = (110u << 24) | (65535u << 8) | 255u;
// Answers to checks sent long ago are not worth matching.
constexpr std::size_t kOutstandingChecks = 16;

// The '+' and '/' matter here: kUfragPrefix contains both.
bool ice_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

stun::Message success_for(const stun::Message& request, const udp::endpoint& from) {
  stun::Message r;
  r.kind = stun::Kind::kBindingSuccess;
  r.transaction = request.transaction;
  r.xor_mapped = from;
  return r;
}

}  // namespace

// The 17-character prefix and 32 random characters give 49, all of them ICE characters, so the
// result passes is_ice_credential.
std::string random_ufrag() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint8_t raw[32];
  RAND_bytes(raw, sizeof raw);
  std::string out(kUfragPrefix);
  // 62 letters: the slight bias of a modulo over 256 costs a fraction of a
  // bit of the ~190 bits here.
  for (std::uint8_t b : raw) out.push_back(kAlphabet[b % 62]);
  return out;
}

bool is_ice_credential(std::string_view text) {
  return text.size() >= 22 && text.size() <= 256 && std::all_of(text.begin(), text.end(), ice_char);
}

Result<BindingAnswer> answer_binding(ByteView packet, const stun::Message& m, const udp::endpoint& from,
                                     std::optional<std::string_view> expected_ufrag) {
  if (m.kind != stun::Kind::kBindingRequest) return Error("not a binding request");
  if (!m.has_fingerprint) return Error("binding request without FINGERPRINT");
  if (!m.username) return Error("binding request without USERNAME");
  const std::size_t colon = m.username->find(':');
  if (colon == std::string::npos) return Error("USERNAME is not <ufrag>:<ufrag>");
  // This part also serves as the HMAC key below, so its form is checked before anything is hashed
  // with it.
  std::string ufrag = m.username->substr(0, colon);
  if (!is_ice_credential(ufrag)) return Error("USERNAME ufrag is not an ICE credential");
  if (expected_ufrag && ufrag != *expected_ufrag) return Error("USERNAME ufrag changed");
  if (!stun::integrity_ok(packet, m, ufrag)) return Error("binding request fails its integrity check");
  BindingAnswer a;
  // Signs with ufrag, so it has to come before the move on the next line.
  a.response = stun::encode(success_for(m, from), ufrag);
  a.ufrag = std::move(ufrag);
  a.nominated = m.use_candidate;
  return a;
}

IceChecker::IceChecker(std::string ufrag) : ufrag_(std::move(ufrag)) {
  RAND_bytes(reinterpret_cast<unsigned char*>(&tie_breaker_), sizeof tie_breaker_);
}

Bytes IceChecker::make_check() {
  stun::Message m;
  m.kind = stun::Kind::kBindingRequest;
  m.transaction = stun::random_transaction();
  m.username = ufrag_ + ":" + ufrag_;  // <remote>:<local>, both the one ufrag
  m.priority = kPrflxPriority;
  m.ice_controlling = tie_breaker_;
  m.use_candidate = true;
  outstanding_.push_back(m.transaction);
  // A seventeenth unanswered check pushes out the oldest, and a late answer to that one no longer
  // counts.
  if (outstanding_.size() > kOutstandingChecks) outstanding_.pop_front();
  return stun::encode(m, ufrag_);
}

IceChecker::Outcome IceChecker::on_packet(ByteView packet, const stun::Message& m, const udp::endpoint& from) {
  Outcome out;
  if (!stun::integrity_ok(packet, m, ufrag_)) return out;
  if (m.kind == stun::Kind::kBindingRequest) {
    out.reply = stun::encode(success_for(m, from), ufrag_);
    return out;
  }
  if (m.kind != stun::Kind::kBindingSuccess) return out;
  auto it = std::find(outstanding_.begin(), outstanding_.end(), m.transaction);
  if (it == outstanding_.end()) return out;
  // Erased so that each check counts for one answer: a repeated packet finds nothing, while
  // succeeded_ stays true.
  outstanding_.erase(it);
  succeeded_ = true;
  out.succeeded = true;
  return out;
}

}  // namespace kovra::p2p::webrtc_direct
