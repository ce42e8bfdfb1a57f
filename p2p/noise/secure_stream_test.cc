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
namespace {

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

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + i / 251);
  return b;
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
    Bytes sent;
    std::uint8_t seed = 0;
    for (std::size_t n : writes) append(sent, pattern(n, seed++));
    Bytes got;
    bool write_ok = false;
    std::optional<Error> read_error;
    asio::co_spawn(ch.io, [&]() -> asio::awaitable<void> {
      std::uint8_t s = 0;
      for (std::size_t n : writes) {
        const Bytes piece = pattern(n, s++);
        if (!(co_await ch.initiator->write_all(piece)).ok()) co_return;
      }
      write_ok = (co_await ch.initiator->close_write()).ok();
    }, asio::detached);
    asio::co_spawn(ch.io, [&]() -> asio::awaitable<void> {
      Bytes buf(reader);
      for (;;) {
        auto n = co_await ch.responder->read_some(buf);
        if (!n.ok()) {
          read_error = n.error();
          co_return;
        }
        if (*n == 0) co_return;
        append(got, ByteView(buf).first(*n));
      }
    }, asio::detached);
    ch.io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(write_ok);
    EXPECT_FALSE(read_error) << read_error->message();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
  }
}

}  // namespace
}  // namespace kovra::p2p::noise
