/*
 * Takes a TCP connection through Noise and Yamux negotiation, then carries Yamux frames over it as
 * plain bytes. dial() runs the steps in a fixed order and builds a RawPeer only when the last has
 * succeeded; a failed step returns its error and drops the connection. Writes go straight to the
 * secure channel, while reads collect in a buffer that fill() tops up and read_frame() cuts into
 * frames. That buffer has no lock, so one read_frame() must finish before the next begins.
 */
#include "p2p/testing/raw_peer.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/multistream/message.h"
#include "p2p/multistream/negotiate.h"
#include "p2p/noise/secure_stream.h"
#include "p2p/transport/tcp/transport.h"
#include "p2p/yamux/session.h"

namespace kovra::p2p::testing {

RawPeer::RawPeer(std::unique_ptr<AsyncStream> channel, PeerId local, PeerId remote)
    : channel_(std::move(channel)), local_peer_(std::move(local)), remote_peer_(std::move(remote)) {}

RawPeer::~RawPeer() = default;

asio::awaitable<Result<std::unique_ptr<RawPeer>>> RawPeer::dial(asio::any_io_executor ex, Multiaddr address,
                                                                RawPeerOptions options) {
  auto where = tcp::tcp_target(address);
  if (!where.ok()) co_return where.error().context("raw peer");
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(where->host, ec);
  // No name lookup is done here, so a host name is refused even if the address parsed.
  if (ec || where->is_name) co_return Error("raw peer: needs an IP address: " + where->host);
  const asio::ip::tcp::endpoint target(ip, where->port);
  asio::ip::tcp::socket socket(ex);
  // Opened by hand, ahead of the connect, so that buffer sizes and source address can be set on
  // it. TCP settles its window scale in the SYN, too late for a receive buffer set afterwards.
  socket.open(target.protocol(), ec);
  if (ec) co_return Error("raw peer: open: " + ec.message());
  if (options.receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer), ec);
  if (options.send_buffer > 0) socket.set_option(asio::socket_base::send_buffer_size(options.send_buffer), ec);
  if (options.source) {
    // Port 0 leaves the port to the system. The source must be of the target's address family or
    // the bind fails.
    socket.bind(asio::ip::tcp::endpoint(*options.source, 0), ec);
    if (ec) co_return Error("raw peer: bind: " + ec.message());
  }
  co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error("raw peer: connect: " + ec.message());
  // Small frames go out at once instead of waiting for earlier data to be acknowledged.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto raw = std::make_unique<tcp::TcpStream>(std::move(socket));

  std::vector<std::string> noise_only{std::string(noise::kProtocolId)};
  auto security = co_await multistream::negotiate_outbound(*raw, noise_only);
  if (!security.ok()) co_return security.error().context("raw peer");

  // Kept in a local because the same key proves the identity in the handshake and yields the local
  // peer id at the end.
  const Ed25519Keypair identity = options.identity ? *options.identity : Ed25519Keypair::generate();
  noise::HandshakeConfig config;
  config.role = noise::Role::kInitiator;
  config.stream_muxers = {std::string(yamux::kProtocolId)};
  auto secured = co_await noise::secure(std::move(raw), identity, std::move(config));
  if (!secured.ok()) co_return secured.error().context("raw peer");
  // A node that took Yamux during the handshake needs no further round; otherwise it is agreed
  // with multistream-select, now inside the encrypted stream.
  if (secured->muxer != yamux::kProtocolId) {
    std::vector<std::string> yamux_only{std::string(yamux::kProtocolId)};
    auto muxer = co_await multistream::negotiate_outbound(*secured->stream, yamux_only);
    if (!muxer.ok()) co_return muxer.error().context("raw peer");
  }
  // The constructor is private, so make_unique cannot call it.
  co_return std::unique_ptr<RawPeer>(new RawPeer(std::move(secured->stream),
                                                 PeerId::from_public_key(identity.public_key()),
                                                 std::move(secured->remote_peer)));
}

asio::awaitable<Status> RawPeer::write_frame(const yamux::Header& header, ByteView body) {
  Bytes out;
  header.encode(out);
  append(out, body);
  co_return co_await channel_->write_all(out);
}

asio::awaitable<Status> RawPeer::write_raw(ByteView bytes) { co_return co_await channel_->write_all(bytes); }

// Returns ok once at least n unread bytes lie at pos_. It may read more than n, and the surplus
// stays for the next frame.
asio::awaitable<Status> RawPeer::fill(std::size_t n) {
  // Space is reclaimed only when all bytes were handed out; a partly read frame stays where it is.
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  Bytes chunk(64 * 1024);
  while (buffer_.size() - pos_ < n) {
    auto got = co_await channel_->read_some(chunk);
    if (!got.ok()) co_return got.error();
    // A read of 0 bytes is the end of the stream, an error here because a frame is still being
    // waited for.
    if (*got == 0) co_return Error("raw peer: the node closed the connection");
    append(buffer_, ByteView(chunk).first(*got));
  }
  co_return ok_status();
}

asio::awaitable<Result<RawFrame>> RawPeer::read_frame() {
  auto st = co_await fill(yamux::kHeaderSize);
  if (!st.ok()) co_return st.error();
  RawFrame frame{yamux::Header::decode(ByteView(buffer_).subspan(pos_)), {}};
  pos_ += yamux::kHeaderSize;
  // A ping's length field is its value: taking 77 for a size would wait for 77 bytes that never
  // come.
  if (frame.header.type == yamux::FrameType::kData && frame.header.length > 0) {
    st = co_await fill(frame.header.length);
    if (!st.ok()) co_return st.error();
    // The view is taken after fill(), which may move or clear buffer_ and would leave an earlier
    // view dangling.
    const ByteView body = ByteView(buffer_).subspan(pos_, frame.header.length);
    frame.body.assign(body.begin(), body.end());
    pos_ += frame.header.length;
  }
  co_return frame;
}

Bytes RawPeer::propose(std::string_view protocol) {
  Bytes out = multistream::encode_message(multistream::kProtocolId);
  append(out, multistream::encode_message(protocol));
  return out;
}

Bytes RawPeer::open_stream(std::uint32_t id, std::string_view protocol) {
  const Bytes proposal = propose(protocol);
  Bytes out;
  // SYN on a data frame opens the stream and carries the proposal in one step, so length has to be
  // the proposal's size.
  yamux::Header{0, yamux::FrameType::kData, yamux::kSyn, id, static_cast<std::uint32_t>(proposal.size())}.encode(out);
  append(out, proposal);
  return out;
}

void RawPeer::reset() { channel_->reset(); }

}  // namespace kovra::p2p::testing
