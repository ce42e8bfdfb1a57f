/*
 * Runs the layers of a connection in order over one byte stream, each step starting only once the
 * one before has succeeded. The dialer flag picks the side taken at each layer: who proposes a
 * protocol, who initiates Noise and who is the Yamux client, so the two ends must hold opposite
 * values. A failure at any step returns an error naming that stage. On success the stream ends up
 * owned by a Yamux connection, which an adapter hides behind the general muxer interface.
 */
#include "p2p/swarm/upgrade.h"

#include "p2p/multistream/negotiate.h"
#include "p2p/noise/secure_stream.h"

namespace kovra::p2p {

namespace {

// A Yamux connection behind the swarm's connection interface.
class YamuxMuxer : public MuxedConnection {
 public:
  explicit YamuxMuxer(std::shared_ptr<yamux::Connection> conn) : conn_(std::move(conn)) {}
  ~YamuxMuxer() override = default;
  void start(InboundHandler on_inbound, ClosedHandler on_closed) override {
    // The lambda turns each yamux::Stream pointer into the AsyncStream pointer that the handler
    // takes.
    conn_->start([h = std::move(on_inbound)](std::shared_ptr<yamux::Stream> s) { h(std::move(s)); },
                 std::move(on_closed));
  }
  void limit_memory(std::shared_ptr<MemoryScope> scope) override { conn_->limit_memory(std::move(scope)); }
  Result<std::shared_ptr<AsyncStream>> open_stream() override {
    auto s = conn_->open_stream();
    // The error is passed on by hand because the two Result types hold different pointer types;
    // the value is upcast below.
    if (!s.ok()) return s.error();
    return std::shared_ptr<AsyncStream>(std::move(s).value());
  }
  void close() override { conn_->close(); }
  std::size_t stream_count() const override { return conn_->stream_count(); }
  std::size_t queued_output() const override { return conn_->queued_output(); }
  bool is_closed() const override { return conn_->is_closed(); }

 private:
  std::shared_ptr<yamux::Connection> conn_;
};

}  // namespace

asio::awaitable<Result<UpgradedConnection>> upgrade(asio::any_io_executor ex, std::unique_ptr<AsyncStream> raw,
                                                    bool dialer, Ed25519Keypair identity,
                                                    std::optional<PeerId> expected_peer,
                                                    yamux::Config yamux_config) {
  const std::string noise_id(noise::kProtocolId);
  const std::string yamux_id(yamux::kProtocolId);
  // Named vectors: GCC 12 mishandles braced temporaries in coroutine calls.
  std::vector<std::string> noise_only{noise_id};
  std::vector<std::string> yamux_only{yamux_id};
  std::vector<std::string> muxers{yamux_id};
  // GCC 12 miscompiles co_await inside a conditional expression.
  Result<std::string> security = Error("not negotiated");
  if (dialer) {
    security = co_await multistream::negotiate_outbound(*raw, noise_only);
  } else {
    security = co_await multistream::negotiate_inbound(*raw, [](const std::string& p) { return p == noise::kProtocolId; });
  }
  // Returning here still owns raw, so the stream is destroyed along with the coroutine's
  // parameters.
  if (!security.ok()) co_return security.error().context("security negotiation failed");

  noise::HandshakeConfig config;
  config.role = dialer ? noise::Role::kInitiator : noise::Role::kResponder;
  config.stream_muxers = muxers;
  config.expected_peer = std::move(expected_peer);
  // raw is given away here, so from now on bytes may pass only through secured->stream.
  auto secured = co_await noise::secure(std::move(raw), std::move(identity), std::move(config));
  if (!secured.ok()) co_return secured.error().context("noise handshake failed");

  // A muxer already agreed in the handshake saves this extra exchange; any other value, including
  // none, leads to negotiation here.
  if (secured->muxer != yamux_id) {
    Result<std::string> muxer = Error("not negotiated");
    if (dialer) {
      muxer = co_await multistream::negotiate_outbound(*secured->stream, yamux_only);
    } else {
      muxer = co_await multistream::negotiate_inbound(
          *secured->stream, [](const std::string& p) { return p == yamux::kProtocolId; });
    }
    if (!muxer.ok()) co_return muxer.error().context("muxer negotiation failed");
  }
  // Takes over the secured stream; the peer and key moved out below are separate members of
  // secured and still intact.
  auto conn = std::make_shared<yamux::Connection>(
      ex, std::move(secured->stream), dialer ? yamux::Side::kClient : yamux::Side::kServer, yamux_config);
  co_return UpgradedConnection{std::make_shared<YamuxMuxer>(std::move(conn)), std::move(secured->remote_peer),
                               std::move(secured->remote_key)};
}

}  // namespace kovra::p2p
