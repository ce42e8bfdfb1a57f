#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/core/keys.h"
#include "p2p/core/peer_id.h"
#include "p2p/noise/session.h"
#include "p2p/noise/symmetric_state.h"

namespace kovra::p2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";

enum class Role { kInitiator, kResponder };

struct HandshakeConfig {
  Role role = Role::kInitiator;
  // Stream muxers offered in the handshake payload, in preference order,
  // so peers can skip a separate muxer negotiation.
  std::vector<std::string> stream_muxers;
  // When set, the handshake fails unless the remote proves this identity.
  std::optional<PeerId> expected_peer;
  // Bytes both sides must agree on without sending them; a transport
  // binds the handshake to its own channel this way (WebRTC-direct puts
  // the two DTLS fingerprints here). Empty for plain libp2p Noise.
  Bytes prologue;
};

// The XX handshake of libp2p Noise (-> e; <- e, ee, s, es; -> s, se) with
// the signed static-key payload, as a state machine over framed bytes.
class Handshake {
 public:
  // identity must outlive the handshake.
  Handshake(const Ed25519Keypair& identity, HandshakeConfig config);

  // Feeds received bytes. An error is final.
  Status feed(ByteView data);
  Bytes take_output() { return std::exchange(output_, {}); }

  bool done() const { return step_ == Step::kDone; }

  // Valid once done.
  const PeerId& remote_peer() const { return *remote_peer_; }
  const PublicKey& remote_key() const { return remote_key_; }
  const std::vector<std::string>& remote_muxers() const { return remote_muxers_; }
  // The muxer both sides offered: the initiator's first choice that the
  // responder also lists; nullopt when either offered none in common.
  std::optional<std::string> negotiated_muxer() const;

  // Moves the transport ciphers out; call once, when done. Bytes that
  // arrived after the last handshake message follow in take_rest().
  Session into_session();
  Bytes take_rest() { return std::exchange(rest_, {}); }

 private:
  enum class Step { kSendE, kReadE, kReadEES, kReadS, kDone, kFailed };

  Status fail(std::string why);
  Status on_message(ByteView message);
  Bytes payload() const;
  Status check_payload(ByteView payload);
  void write_frame(const Bytes& message);
  Status write_message_two();
  Status write_message_three();

  const Ed25519Keypair& identity_;
  HandshakeConfig config_;
  SymmetricState state_{kProtocolName};
  Step step_;
  Key s_priv_{}, s_pub_{}, e_priv_{}, e_pub_{};
  Key re_{}, rs_{};
  Bytes input_;
  Bytes output_;
  Bytes rest_;
  std::optional<PeerId> remote_peer_;
  PublicKey remote_key_;
  std::vector<std::string> remote_muxers_;
};

}  // namespace kovra::p2p::noise
