#pragma once

#include <memory>
#include <optional>

#include "p2p/core/async_stream.h"
#include "p2p/core/keys.h"
#include "p2p/core/muxed_connection.h"
#include "p2p/core/peer_id.h"
#include "p2p/yamux/connection.h"

namespace kovra::p2p {

// A connection ready for streams: Yamux over Noise, or QUIC.
struct UpgradedConnection {
  std::shared_ptr<MuxedConnection> muxer;
  PeerId peer;
  PublicKey remote_key;
};

// Turns a raw transport stream into an authenticated, multiplexed
// connection: multistream-select for "/noise", the Noise handshake, then
// Yamux (negotiated inside the handshake when both sides offer it, else
// with multistream-select over the secure channel). The muxer is not
// started yet. The identity is copied: the caller may go while the
// upgrade waits on the peer.
asio::awaitable<Result<UpgradedConnection>> upgrade(asio::any_io_executor ex, std::unique_ptr<AsyncStream> raw,
                                                    bool dialer, Ed25519Keypair identity,
                                                    std::optional<PeerId> expected_peer,
                                                    yamux::Config yamux_config);

}  // namespace kovra::p2p
