#pragma once

#include <memory>
#include <optional>

#include "p2p/core/async_stream.h"
#include "p2p/noise/handshake.h"

namespace kovra::p2p::noise {

// A Noise transport channel over an inner stream.
class SecureStream : public AsyncStream {
 public:
  SecureStream(std::unique_ptr<AsyncStream> inner, Session session)
      : inner_(std::move(inner)), session_(std::move(session)) {}

  asio::awaitable<Status> write_all(ByteView data) override;
  asio::awaitable<Status> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 protected:
  asio::awaitable<Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override;

 private:
  std::unique_ptr<AsyncStream> inner_;
  Session session_;
  Bytes plaintext_;
  std::size_t plaintext_pos_ = 0;
  Bytes scratch_;
  Bytes wire_;
};

struct SecuredConnection {
  std::unique_ptr<SecureStream> stream;
  PeerId remote_peer;
  PublicKey remote_key;
  std::optional<std::string> muxer;  // agreed in the handshake payloads
};

// Runs the Noise handshake over inner (already negotiated to "/noise").
asio::awaitable<Result<SecuredConnection>> secure(std::unique_ptr<AsyncStream> inner,
                                                  const Ed25519Keypair& identity, HandshakeConfig config);

}  // namespace kovra::p2p::noise
