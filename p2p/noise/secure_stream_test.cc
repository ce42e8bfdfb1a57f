// Noise channels over real loopback TCP. The reader decrypts whole frames
// straight into the caller's buffer when they fit and in place when they
// do not, and keeps partial frames across socket reads: whatever the
// sizes written and the buffer read into, the bytes come back unchanged.
#include "p2p/noise/secure_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/transport/tcp/transport.h"

namespace kovra::p2p::noise {
namespace secure_stream_test {

using Tcp = asio::ip::tcp;

struct Channel {
  asio::io_context io;
  std::unique_ptr<SecureStream> initiator, responder;

  Channel() {
    Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Tcp::socket client(io), server(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    auto run = [](std::unique_ptr<AsyncStream> raw, Role role,
                  std::unique_ptr<SecureStream>& out) -> asio::awaitable<void> {
      const Ed25519Keypair key = Ed25519Keypair::generate();
      auto c = co_await secure(std::move(raw), key, HandshakeConfig{role, {}, {}});
      if (c.ok()) out = std::move(c->stream);
    };
    asio::co_spawn(io, run(std::make_unique<tcp::TcpStream>(std::move(client)), Role::kInitiator, initiator),
                   asio::detached);
    asio::co_spawn(io, run(std::make_unique<tcp::TcpStream>(std::move(server)), Role::kResponder, responder),
                   asio::detached);
    io.run_for(std::chrono::seconds(10));
    io.restart();
  }
};

// A megabyte, about what one batch of the muxer's output is sealed in.
constexpr std::size_t kWriteChunkForTest = 1 << 20;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + i / 251);
  return b;
}

struct Transfer {
  bool closed = false;
  Bytes got;
  std::optional<Error> read_error;
};

// Writes the pieces in turn and closes; the other end reads until the
// end into a buffer of read_size bytes. Each piece goes through one buffer
// that is overwritten as soon as write_all returns, as the muxer reuses
// its own.
Transfer transfer(Channel& ch, const std::vector<Bytes>& pieces, std::size_t read_size,
                  std::chrono::seconds limit) {
  Transfer t;
  asio::co_spawn(ch.io, [&]() -> asio::awaitable<void> {
    for (const Bytes& piece : pieces) {
      Bytes buf = piece;
      if (!(co_await ch.initiator->write_all(buf)).ok()) co_return;
      std::fill(buf.begin(), buf.end(), 0xee);
    }
    t.closed = (co_await ch.initiator->close_write()).ok();
  }, asio::detached);
  asio::co_spawn(ch.io, [&]() -> asio::awaitable<void> {
    Bytes buf(read_size);
    for (;;) {
      auto n = co_await ch.responder->read_some(buf);
      if (!n.ok()) {
        t.read_error = n.error();
        co_return;
      }
      if (*n == 0) co_return;
      append(t.got, ByteView(buf).first(*n));
    }
  }, asio::detached);
  ch.io.run_for(limit);
  return t;
}

TEST(SecureStream, WritesOfAnySizeReadBackWithAnyBuffer) {
  // Writes around the frame boundary (65,519 plaintext bytes), an empty
  // one, and one far larger than the read buffer.
  const std::vector<std::size_t> writes{1, 0, kMaxPlaintext, kMaxPlaintext + 1, 3, 5 * kMaxPlaintext + 17,
                                        600'000};
  for (std::size_t reader : {std::size_t{7}, std::size_t{1000}, kMaxPlaintext, kMaxPlaintext + 5,
                             std::size_t{256 * 1024}}) {
    SCOPED_TRACE(reader);
    Channel ch;
    ASSERT_TRUE(ch.initiator && ch.responder);
    std::vector<Bytes> pieces;
    Bytes sent;
    for (std::size_t n : writes) {
      pieces.push_back(pattern(n, static_cast<std::uint8_t>(pieces.size())));
      append(sent, pieces.back());
    }
    const Transfer t = transfer(ch, pieces, reader, std::chrono::seconds(20));
    EXPECT_TRUE(t.closed);
    EXPECT_FALSE(t.read_error) << t.read_error->message();
    EXPECT_EQ(t.got.size(), sent.size());
    EXPECT_TRUE(t.got == sent);
  }
}

// Big writes are sealed on the crypto thread while the batch before is
// still being written; small ones are sealed and written at once. Mixed,
// they must still leave in the order written, each under the next nonce
// (a frame sealed out of turn fails to decrypt at the reader).
TEST(SecureStream, BigAndSmallWritesLeaveInOrder) {
  const std::vector<std::size_t> cycle{200'000, 5, 65'536, 1, (1u << 20) + 7, 64 * 1024 - 1, 3 * kMaxPlaintext};
  Channel ch;
  ASSERT_TRUE(ch.initiator && ch.responder);
  std::vector<std::size_t> writes;
  for (int round = 0; round < 6; ++round) writes.insert(writes.end(), cycle.begin(), cycle.end());
  std::vector<Bytes> pieces;
  Bytes sent;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    pieces.push_back(pattern(writes[i], static_cast<std::uint8_t>(i)));
    append(sent, pieces.back());
  }
  const Transfer t = transfer(ch, pieces, 256 * 1024, std::chrono::seconds(30));
  EXPECT_TRUE(t.closed);
  EXPECT_FALSE(t.read_error) << t.read_error->message();
  ASSERT_EQ(t.got.size(), sent.size());
  EXPECT_TRUE(t.got == sent);
}

// A peer that goes away while big batches are in flight: the failure of a
// write already handed on is reported by a later write or by the close,
// never swallowed, and the writer does not hang.
TEST(SecureStream, FailedBackgroundWriteIsReported) {
  Channel ch;
  ASSERT_TRUE(ch.initiator && ch.responder);
  ch.responder.reset();
  const Bytes big(1 << 20, 0x42);
  std::optional<Error> failure;
  bool finished = false;
  asio::co_spawn(ch.io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 256 && !failure; ++i) {
      auto st = co_await ch.initiator->write_all(big);
      if (!st.ok()) failure = st.error();
    }
    if (!failure) {
      auto st = co_await ch.initiator->close_write();
      if (!st.ok()) failure = st.error();
    }
    finished = true;
  }, asio::detached);
  ch.io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(finished);
  EXPECT_TRUE(failure);
  // Once failed, the stream stays failed.
  bool again_failed = false;
  ch.io.restart();
  asio::co_spawn(ch.io, [&]() -> asio::awaitable<void> {
    again_failed = !(co_await ch.initiator->write_all(big)).ok();
  }, asio::detached);
  ch.io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(again_failed);
}

// The event loop torn down at every stage of a big write: a seal queued or
// running on the crypto thread, a batch blocked on a full socket, or the
// writer waiting for it. Nothing may run on freed memory or leak (the
// sanitizer build checks both); the stream lives as long as its writer,
// as it does under the muxer.
TEST(SecureStream, LoopTornDownWithBatchesInFlight) {
  for (int steps : {1, 2, 3, 4, 5, 6, 8, 10, 13, 16, 20, 30, 40}) {
    SCOPED_TRACE(steps);
    auto ch = std::make_unique<Channel>();
    ASSERT_TRUE(ch->initiator && ch->responder);
    std::shared_ptr<SecureStream> writer(std::move(ch->initiator));
    auto data = std::make_shared<Bytes>(3 * kWriteChunkForTest, 0x17);
    asio::co_spawn(ch->io, [writer, data]() -> asio::awaitable<void> {
      // The peer never reads, so this fills the socket and blocks.
      for (int i = 0; i < 64; ++i) {
        if (!(co_await writer->write_all(*data)).ok()) co_return;
      }
    }, asio::detached);
    writer.reset();
    for (int i = 0; i < steps; ++i) ch->io.run_one_for(std::chrono::milliseconds(5));
    ch.reset();
  }
}

asio::awaitable<void> finish(asio::awaitable<Result<SecuredConnection>> handshake,
                             std::optional<Result<SecuredConnection>>& out) {
  out = co_await std::move(handshake);
}

// Whoever starts a handshake may go before it ends: a swarm shutting down
// while one waits on its peer, or on the crypto thread. The handshake
// signs with a copy of its own, so the identity handed to it can go at once.
TEST(SecureStream, AHandshakeOutlivesTheIdentityItWasGiven) {
  asio::io_context io;
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  std::optional<Result<SecuredConnection>> initiated, responded;
  auto identity = std::make_unique<Ed25519Keypair>(Ed25519Keypair::generate());
  const PeerId responder_id = PeerId::from_public_key(identity->public_key());
  auto responding = secure(std::make_unique<tcp::TcpStream>(std::move(server)), *identity,
                           HandshakeConfig{Role::kResponder, {}, {}});
  // Gone, and its memory overwritten, before the handshake reads a byte.
  *identity = Ed25519Keypair::generate();
  identity.reset();
  asio::co_spawn(io, finish(std::move(responding), responded), asio::detached);
  const Ed25519Keypair initiator_key = Ed25519Keypair::generate();
  asio::co_spawn(io,
                 finish(secure(std::make_unique<tcp::TcpStream>(std::move(client)), initiator_key,
                               HandshakeConfig{Role::kInitiator, {}, {}}),
                        initiated),
                 asio::detached);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !(initiated && responded) && std::chrono::steady_clock::now() < until;) {
    io.run_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(initiated && responded);
  ASSERT_TRUE(initiated->ok()) << initiated->error().message();
  ASSERT_TRUE(responded->ok()) << responded->error().message();
  EXPECT_EQ((*initiated)->remote_peer, responder_id);
}

}  // namespace secure_stream_test
}  // namespace kovra::p2p::noise
