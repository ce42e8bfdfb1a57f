#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "p2p/core/async_stream.h"
#include "p2p/core/keys.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"
#include "p2p/yamux/frame.h"

namespace kovra::p2p::testing {

// One Yamux frame as it came off the wire. body holds the bytes of a data
// frame; for the other types header.length is a value, not a size.
struct RawFrame {
  yamux::Header header;
  Bytes body;
};

struct RawPeerOptions {
  // The socket's buffers (SO_RCVBUF, SO_SNDBUF), set before connecting; 0
  // keeps the system's. Small ones make "never reads" bite at once.
  int receive_buffer = 0;
  int send_buffer = 0;
  // The identity to prove; a new one when unset (several connections of
  // one peer share one).
  std::optional<Ed25519Keypair> identity;
  // The local address the connection leaves from (one of 127.0.0.0/8, say,
  // to play a host of its own); the system's choice when unset.
  std::optional<asio::ip::address> source;
};

// A peer for tests that plays its own game above Noise: it dials a TCP
// listener with a new identity, agrees on Noise and Yamux like an honest
// dialer, and from then on writes and reads raw Yamux frames and nothing
// else. It keeps no Yamux state: windows, stream ids and flags are the
// test's to get right or wrong on purpose, and it reads only when asked,
// so a test that never calls read_frame() is a peer that never reads.
// Streams it opens should have odd ids (it is the connection's client).
class RawPeer {
 public:
  // Dials target (/ip4 or /ip6 with /tcp), negotiates "/noise", runs the
  // XX handshake as initiator and agrees on Yamux (in the handshake or
  // with multistream-select).
  static asio::awaitable<Result<std::unique_ptr<RawPeer>>> dial(asio::any_io_executor ex, Multiaddr target,
                                                                RawPeerOptions options = {});
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  const PeerId& local_peer() const { return local_peer_; }
  const PeerId& remote_peer() const { return remote_peer_; }

  // Writes one frame: header exactly as given (its length need not match
  // body), then body.
  asio::awaitable<Status> write_frame(const yamux::Header& header, ByteView body = {});
  // Writes bytes as they are through the Noise channel: many frames in one
  // go, or a piece of one.
  asio::awaitable<Status> write_raw(ByteView bytes);
  // Reads the next whole frame; a data frame's body is read with it.
  asio::awaitable<Result<RawFrame>> read_frame();

  // The multistream-select bytes a dialer sends on a new stream to ask for
  // protocol; the listener answers with the same bytes when it agrees.
  static Bytes propose(std::string_view protocol);
  // Frames that open stream id and propose protocol on it (SYN with the
  // proposal as its data).
  static Bytes open_stream(std::uint32_t id, std::string_view protocol);

  // The secure channel itself, for a test that wants its own reads.
  AsyncStream& channel() { return *channel_; }
  // Drops the connection at once (RST-like, no Yamux go-away).
  void reset();

 private:
  RawPeer(std::unique_ptr<AsyncStream> channel, PeerId local, PeerId remote);
  asio::awaitable<Status> fill(std::size_t n);

  std::unique_ptr<AsyncStream> channel_;
  PeerId local_peer_;
  PeerId remote_peer_;
  // Received plaintext not yet handed out: [pos_, buffer_.size()).
  Bytes buffer_;
  std::size_t pos_ = 0;
};

}  // namespace kovra::p2p::testing
