#include "p2p/transport/webrtc_direct/datachannel/data_channel_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <numeric>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/sha256.h"
#include "p2p/transport/webrtc_direct/datachannel/test_wire.h"

namespace kovra::p2p::webrtc_direct {
namespace data_channel_connection_test {

using testing::run_until;
using testing::Wire;

struct Side {
  std::shared_ptr<DataChannelConnection> conn;
  Wire::Deliver deliver;
  std::vector<std::shared_ptr<AsyncStream>> inbound;
  std::optional<std::string> closed;

  void start() {
    conn->start([this](std::shared_ptr<AsyncStream> s) { inbound.push_back(std::move(s)); },
                [this](const Error& e) { closed = e.message(); });
  }
};

struct ChannelLink {
  boost::asio::io_context io;
  Wire wire{io};
  Side client, server;

  explicit ChannelLink(DataChannelConfig config = {}) : ChannelLink(config, config) {}
  ChannelLink(DataChannelConfig client_config, DataChannelConfig server_config) {
    client.conn = DataChannelConnection::create(io.get_executor(), DtlsRole::kClient,
                                                wire.direction(&server.deliver), client_config)
                      .value();
    server.conn = DataChannelConnection::create(io.get_executor(), DtlsRole::kServer,
                                                wire.direction(&client.deliver), server_config)
                      .value();
    for (Side* s : {&client, &server}) {
      s->deliver = [s](ByteView p) {
        if (s->conn) s->conn->receive_packet(p);
      };
    }
  }
  ~ChannelLink() {
    client.deliver = nullptr;
    server.deliver = nullptr;
    client.inbound.clear();
    server.inbound.clear();
    // Streams and connections go before the io_context they run on.
    client.conn.reset();
    server.conn.reset();
  }
  void start() {
    client.start();
    server.start();
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return testing::run_task(io, std::move(task));
  }
};

asio::awaitable<Status> write_text(AsyncStream& s, std::string text) { co_return co_await s.write_all(as_bytes(text)); }

asio::awaitable<std::string> read_all_text(AsyncStream& s) {
  auto r = co_await read_to_end(s, 64 << 20);
  co_return r.ok() ? to_string(*r) : "error: " + r.error().message();
}

// A server that answers each inbound stream with what it read, reversed,
// once the client ended its side.
asio::awaitable<void> reverse_echo(std::shared_ptr<AsyncStream> s) {
  auto r = co_await read_to_end(*s, 1 << 20);
  if (!r.ok()) co_return;
  Bytes reply(r->rbegin(), r->rend());
  if (!(co_await s->write_all(reply)).ok()) co_return;
  (void)co_await s->close_write();
}

void serve_reversed(ChannelLink& link) {
  link.server.conn->start(
      [&link](std::shared_ptr<AsyncStream> s) {
        asio::co_spawn(link.io, reverse_echo(std::move(s)), asio::detached);
      },
      [&link](const Error& e) { link.server.closed = e.message(); });
}

TEST(DataChannelConnection, NoiseRunsOnChannelZeroThenStreamsFlow) {
  ChannelLink link;
  auto c0 = link.client.conn->handshake_stream();
  auto s0 = link.server.conn->handshake_stream();
  ASSERT_TRUE(c0 && s0);
  EXPECT_EQ(c0, link.client.conn->handshake_stream()) << "one object until it is closed";
  // The handshake's messages cross on channel 0, with no DCEP for it.
  ASSERT_TRUE(link.run(write_text(*s0, "e")).ok());
  std::uint8_t buf[16];
  auto n = link.run(c0->read_some(buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "e");
  ASSERT_TRUE(link.run(write_text(*c0, "e, ee, s, es")).ok());
  // The responder sends its last message and closes at once; the message
  // must still be read.
  link.client.conn->close_handshake_stream();
  auto rest = link.run(s0->read_some(buf));
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *rest), "e, ee, s, es");
  EXPECT_EQ(link.client.conn->handshake_stream(), nullptr);
  EXPECT_FALSE(link.run(write_text(*c0, "late")).ok());
  ASSERT_TRUE(run_until(link.io, [&] { return s0->is_reset(); }));
  link.server.conn->close_handshake_stream();
  c0.reset();
  s0.reset();

  serve_reversed(link);
  link.client.start();
  auto s = link.client.conn->open_stream();
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE(link.run(write_text(**s, "/multistream/1.0.0\n")).ok());
  ASSERT_TRUE(link.run((*s)->close_write()).ok());
  EXPECT_EQ(link.run(read_all_text(**s)), "\n0.0.1/maertsitlum/");
  EXPECT_EQ(link.client.conn->stream_count(), 1u);
  s->reset();
  EXPECT_EQ(link.client.conn->stream_count(), 0u);
}

// The side that wrote the handshake's last message keeps channel 0 open
// until the peer shows it is past the handshake: a peer may drop what it
// has not read yet when the channel closes under it.
TEST(DataChannelConnection, LastHandshakeWriterKeepsChannelZeroUntilThePeerMovesOn) {
  for (const bool peer_opens_a_stream : {true, false}) {
    SCOPED_TRACE(peer_opens_a_stream ? "peer opens a stream" : "grace time runs out");
    ChannelLink link;
    auto c0 = link.client.conn->handshake_stream();
    auto s0 = link.server.conn->handshake_stream();
    ASSERT_TRUE(link.run(write_text(*s0, "s, se")).ok());
    link.server.conn->close_handshake_stream_after_peer_moves_on(peer_opens_a_stream ? std::chrono::hours(1)
                                                                                     : std::chrono::milliseconds(50));
    s0.reset();
    std::uint8_t buf[16];
    auto n = link.run(c0->read_some(buf));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "s, se");
    // What the peer still sends on channel 0 is nobody's to read.
    ASSERT_TRUE(link.run(write_text(*c0, "late")).ok());
    if (peer_opens_a_stream) {
      link.io.run_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(c0->is_reset()) << "closed before the peer moved on";
      EXPECT_TRUE(link.server.conn->channel_id_taken(0));
      serve_reversed(link);
      link.client.start();
      auto s = link.client.conn->open_stream();
      ASSERT_TRUE(s.ok()) << s.error().message();
      ASSERT_TRUE(link.run(write_text(**s, "abc")).ok());
      ASSERT_TRUE(link.run((*s)->close_write()).ok());
      EXPECT_EQ(link.run(read_all_text(**s)), "cba");
    }
    ASSERT_TRUE(run_until(link.io, [&] { return c0->is_reset(); }));
    EXPECT_EQ(link.server.conn->handshake_stream(), nullptr);
    EXPECT_EQ(link.server.conn->stream_count(), 0u);
  }
}

TEST(DataChannelConnection, StreamsOpenedBeforeStartAreHandedOverByStart) {
  ChannelLink link;
  link.client.start();
  auto s = link.client.conn->open_stream();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(link.run(write_text(**s, "early")).ok());
  ASSERT_TRUE(run_until(link.io, [&] { return link.server.conn->stream_count() == 1; }));
  EXPECT_TRUE(link.server.inbound.empty());
  link.server.start();
  ASSERT_EQ(link.server.inbound.size(), 1u);
  std::uint8_t buf[16];
  auto n = link.run(link.server.inbound[0]->read_some(buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "early");
}

TEST(DataChannelConnection, UnstartedConnectionIsFreedWhenDropped) {
  // Noise failed: the transport drops the connection before start(),
  // while channels of the peer wait for it. Nothing may keep it alive.
  ChannelLink link;
  link.client.start();
  auto s = link.client.conn->open_stream().value();
  ASSERT_TRUE(link.run(write_text(*s, "early")).ok());
  ASSERT_TRUE(run_until(link.io, [&] { return link.server.conn->stream_count() == 1; }));
  std::weak_ptr<DataChannelConnection> weak = link.server.conn;
  auto hs = link.server.conn->handshake_stream();
  hs.reset();
  link.server.deliver = nullptr;
  link.server.conn.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(DataChannelConnection, ManyShortStreamsComeAndGoAndFreeTheirChannels) {
  DataChannelConfig config;
  config.max_channels = 16;
  ChannelLink link(config);
  serve_reversed(link);
  link.client.start();
  // More streams than the limit and than the first ids: ids must be reused.
  auto many = [&]() -> asio::awaitable<int> {
    int good = 0;
    for (int round = 0; round < 30; ++round) {
      std::vector<std::shared_ptr<AsyncStream>> batch;
      for (int i = 0; i < 10; ++i) {
        auto s = link.client.conn->open_stream();
        if (!s.ok()) co_return -1;
        batch.push_back(*s);
      }
      for (int i = 0; i < 10; ++i) {
        const std::string msg = "round " + std::to_string(round) + " stream " + std::to_string(i);
        if (!(co_await batch[i]->write_all(as_bytes(msg))).ok()) co_return -2;
        if (!(co_await batch[i]->close_write()).ok()) co_return -3;
      }
      for (int i = 0; i < 10; ++i) {
        const std::string msg = "round " + std::to_string(round) + " stream " + std::to_string(i);
        auto got = co_await read_all_text(*batch[i]);
        if (got == std::string(msg.rbegin(), msg.rend())) ++good;
      }
      batch.clear();
      // Channels close once both FIN_ACKs are in; wait for room.
      asio::steady_timer t(link.io);
      for (int i = 0; i < 2000 && link.client.conn->stream_count() > 0; ++i) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    co_return good;
  };
  EXPECT_EQ(link.run(many()), 300);
  EXPECT_EQ(link.client.conn->stream_count(), 0u);
  EXPECT_EQ(link.server.conn->stream_count(), 0u);
}

// A handler may keep its stream a while after the channel closed (it is
// still finishing up), while the peer, whose side is done, already opens
// its next stream on the freed id. That new stream must arrive as a
// stream of its own, not be closed at once as a clash with the old one,
// and the old stream must keep what it had read.
TEST(DataChannelConnection, PeerReusesTheIdOfAChannelWeStillHold) {
  ChannelLink link;
  link.start();
  for (int round = 0; round < 2; ++round) {
    auto s = link.client.conn->open_stream();
    ASSERT_TRUE(s.ok()) << s.error().message();
    const auto id = std::dynamic_pointer_cast<DataChannelStream>(*s)->id();
    if (round == 1) {
      EXPECT_EQ(id, 2) << "the freed id is taken again";
    }
    const std::string ask = "ask " + std::to_string(round);
    ASSERT_TRUE(link.run(write_text(**s, ask)).ok());
    ASSERT_TRUE(link.run((*s)->close_write()).ok());
    ASSERT_TRUE(run_until(link.io, [&] { return link.server.inbound.size() == std::size_t(round) + 1; }))
        << "round " << round << ": the server never saw the stream";
    auto held = link.server.inbound.back();
    EXPECT_EQ(link.run(read_all_text(*held)), ask);
    ASSERT_TRUE(link.run(write_text(*held, "answer " + std::to_string(round))).ok());
    ASSERT_TRUE(link.run(held->close_write()).ok());
    EXPECT_EQ(link.run(read_all_text(**s)), "answer " + std::to_string(round));
    s->reset();
    // The server keeps `held`; wait until both associations let the
    // channel go, so that the next open may reuse its id.
    ASSERT_TRUE(run_until(link.io, [&] {
      return !link.client.conn->channel_id_taken(id) && !link.server.conn->channel_id_taken(id);
    }));
  }
  // The old stream still ends cleanly for its reader.
  EXPECT_EQ(link.run(read_all_text(*link.server.inbound.front())), "");
  EXPECT_EQ(link.server.conn->stream_count(), 2u);
  link.server.inbound.clear();
  EXPECT_EQ(link.server.conn->stream_count(), 0u);
}

TEST(DataChannelConnection, SixteenMebibytesArriveIntact) {
  ChannelLink link;
  link.start();
  auto s = link.client.conn->open_stream();
  ASSERT_TRUE(s.ok());
  Bytes payload(16 << 20);
  std::uint32_t x = 2463534242u;
  for (auto& b : payload) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  const auto digest = sha256(payload);
  std::optional<Result<Bytes>> received;
  auto writer = [&]() -> asio::awaitable<Status> {
    // Uneven writes: frames never line up with the writes.
    std::size_t at = 0, step = 100'003;
    while (at < payload.size()) {
      const std::size_t n = std::min(step, payload.size() - at);
      if (auto st = co_await (*s)->write_all(ByteView(payload).subspan(at, n)); !st.ok()) co_return st;
      at += n;
    }
    co_return co_await (*s)->close_write();
  };
  auto reader = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(link.io);
    while (link.server.inbound.empty()) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    received = co_await read_to_end(*link.server.inbound[0], 32 << 20);
  };
  asio::co_spawn(link.io, reader(), asio::detached);
  ASSERT_TRUE(link.run(writer()).ok());
  ASSERT_TRUE(run_until(link.io, [&] { return received.has_value(); }, std::chrono::seconds(120)));
  ASSERT_TRUE(received->ok()) << received->error().message();
  EXPECT_EQ((*received)->size(), payload.size());
  EXPECT_TRUE(sha256(**received) == digest);
  // Every packet fits one DTLS record in a datagram on any path.
  EXPECT_LE(link.wire.largest(), SctpConfig{}.mtu);
}

TEST(DataChannelConnection, SurvivesLossAndReordering) {
  ChannelLink link;
  link.wire.set_loss(3);
  link.wire.set_reorder(5);
  serve_reversed(link);
  link.client.start();
  Bytes payload(300'000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i % 251);
  auto exchange = [&]() -> asio::awaitable<bool> {
    auto s = link.client.conn->open_stream();
    if (!s.ok()) co_return false;
    if (!(co_await (*s)->write_all(payload)).ok()) co_return false;
    if (!(co_await (*s)->close_write()).ok()) co_return false;
    auto got = co_await read_to_end(**s, 1 << 20);
    co_return got.ok() && Bytes(got->rbegin(), got->rend()) == payload;
  };
  EXPECT_TRUE(link.run(exchange()));
}

TEST(DataChannelConnection, HalfCloseLetsTheOtherSideFinish) {
  ChannelLink link;
  link.start();
  auto c = link.client.conn->open_stream().value();
  ASSERT_TRUE(link.run(write_text(*c, "question")).ok());
  ASSERT_TRUE(link.run(c->close_write()).ok());
  EXPECT_FALSE(link.run(write_text(*c, "more")).ok()) << "no writes after our FIN";
  ASSERT_TRUE(run_until(link.io, [&] { return !link.server.inbound.empty(); }));
  auto s = link.server.inbound[0];
  EXPECT_EQ(link.run(read_all_text(*s)), "question");
  // The server's side is still open: it answers in several writes.
  for (const char* part : {"ans", "wer"}) ASSERT_TRUE(link.run(write_text(*s, part)).ok());
  ASSERT_TRUE(link.run(s->close_write()).ok());
  EXPECT_EQ(link.run(read_all_text(*c)), "answer");
  EXPECT_FALSE(c->is_reset());
  c.reset();
  s.reset();
  link.server.inbound.clear();
  // Ended both ways and acked: both channels close without a reset.
  ASSERT_TRUE(run_until(link.io, [&] {
    return link.client.conn->stream_count() == 0 && link.server.conn->stream_count() == 0;
  }));
}

TEST(DataChannelConnection, ResetReachesThePeerAndSparesOtherStreams) {
  ChannelLink link;
  link.start();
  auto doomed = link.client.conn->open_stream().value();
  auto fine = link.client.conn->open_stream().value();
  ASSERT_TRUE(link.run(write_text(*doomed, "a")).ok());
  ASSERT_TRUE(link.run(write_text(*fine, "b")).ok());
  ASSERT_TRUE(run_until(link.io, [&] { return link.server.inbound.size() == 2; }));
  doomed->reset();
  EXPECT_TRUE(doomed->is_reset());
  auto peer_doomed = link.server.inbound[0];
  auto peer_fine = link.server.inbound[1];
  auto r = link.run(read_to_end(*peer_doomed, 1024));
  EXPECT_FALSE(r.ok()) << "a reset stream does not end cleanly";
  EXPECT_TRUE(peer_doomed->is_reset());
  EXPECT_FALSE(link.run(write_text(*peer_doomed, "x")).ok());
  ASSERT_TRUE(link.run(fine->close_write()).ok());
  EXPECT_EQ(link.run(read_all_text(*peer_fine)), "b");
}

// A connection whose peer is a bare association, so the test can send
// what a correct peer never would and see every message it gets back.
struct RawPeerLink {
  boost::asio::io_context io;
  Wire wire{io};
  Wire::Deliver to_conn, to_raw;
  std::shared_ptr<DataChannelConnection> conn;
  std::unique_ptr<SctpAssociation> raw;
  std::vector<std::shared_ptr<AsyncStream>> inbound;
  std::vector<sctp_event::ChannelMessage> raw_got;
  std::vector<ChannelId> raw_closed;
  bool up = false;

  explicit RawPeerLink(DataChannelConfig config = {}, SctpConfig raw_config = {}) {
    conn = DataChannelConnection::create(io.get_executor(), DtlsRole::kClient, wire.direction(&to_raw), config)
               .value();
    raw = SctpAssociation::create(io.get_executor(), DtlsRole::kServer, wire.direction(&to_conn), raw_config)
              .value();
    to_conn = [this](ByteView p) { conn->receive_packet(p); };
    to_raw = [this](ByteView p) { raw->receive_packet(p); };
    raw->set_event_handler([this](SctpEvent e) {
      if (std::holds_alternative<sctp_event::Established>(e)) up = true;
      if (auto* m = std::get_if<sctp_event::ChannelMessage>(&e)) raw_got.push_back(std::move(*m));
      if (auto* c = std::get_if<sctp_event::ChannelClosed>(&e)) raw_closed.push_back(c->id);
    });
    conn->start([this](std::shared_ptr<AsyncStream> s) { inbound.push_back(std::move(s)); }, [](const Error&) {});
  }
  ~RawPeerLink() {
    inbound.clear();
    to_conn = nullptr;
    to_raw = nullptr;
    conn.reset();
    raw.reset();
  }
  // Opens n channels from the raw side and waits for the connection to take them.
  std::vector<ChannelId> open(std::size_t n) {
    EXPECT_TRUE(run_until(io, [&] { return up; }));
    std::vector<ChannelId> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(raw->open_channel().value());
    EXPECT_TRUE(run_until(io, [&] { return inbound.size() == n; }));
    return ids;
  }
  bool send(ChannelId id, const Bytes& m) {
    return run_until(io, [&] { return raw->send(id, m).value(); });
  }
  std::size_t got(ChannelId id, const Bytes& message) const {
    return static_cast<std::size_t>(std::count_if(raw_got.begin(), raw_got.end(), [&](const auto& m) {
      return m.id == id && m.data == message;
    }));
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return testing::run_task(io, std::move(task));
  }
};

TEST(DataChannelConnection, OversizedOrMalformedFramesResetOnlyTheirStream) {
  SctpConfig lenient;
  lenient.max_message = 64 * 1024;  // the raw peer ignores the announced limit
  RawPeerLink link(DataChannelConfig{}, lenient);
  const auto ids = link.open(3);
  const ChannelId good = ids[0], big = ids[1], bad = ids[2];
  ASSERT_TRUE(link.send(big, Bytes(20'000, 1)));                // over 16 KiB as one message
  ASSERT_TRUE(link.send(bad, Bytes{0x03, 0x12, 0x05, 'a'}));   // message field past its frame
  ASSERT_TRUE(link.send(good, encode_frame(std::nullopt, as_bytes("intact"))));
  // Each broken stream is answered with a RESET on its own channel, and
  // its channel is closed.
  const Bytes reset = encode_frame(Flag::kReset, {});
  ASSERT_TRUE(run_until(link.io, [&] { return link.got(big, reset) == 1 && link.got(bad, reset) == 1; }));
  ASSERT_TRUE(run_until(link.io, [&] { return link.raw_closed.size() == 2; }));
  EXPECT_EQ(link.got(good, reset), 0u);
  std::uint8_t buf[64];
  auto good_read = link.run(link.inbound[0]->read_some(buf));
  ASSERT_TRUE(good_read.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *good_read), "intact");
  EXPECT_FALSE(link.run(link.inbound[1]->read_some(buf)).ok());
  EXPECT_FALSE(link.run(link.inbound[2]->read_some(buf)).ok());
  EXPECT_FALSE(link.conn->is_closed());
  // The good stream still carries data both ways.
  ASSERT_TRUE(link.run(write_text(*link.inbound[0], "reply")).ok());
  ASSERT_TRUE(run_until(link.io, [&] { return link.got(good, encode_frame(std::nullopt, as_bytes("reply"))) == 1; }));
}

TEST(DataChannelConnection, FrameSplitFromItsPrefixIsRead) {
  // js-libp2p hands the length prefix and the protobuf to the channel as
  // two messages.
  RawPeerLink link;
  const auto ids = link.open(1);
  const Bytes frame = encode_frame(std::nullopt, as_bytes("split"));
  ASSERT_TRUE(link.send(ids[0], Bytes(frame.begin(), frame.begin() + 1)));
  ASSERT_TRUE(link.send(ids[0], Bytes(frame.begin() + 1, frame.end())));
  std::uint8_t buf[16];
  auto n = link.run(link.inbound[0]->read_some(buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "split");
}

TEST(DataChannelConnection, ChannelClosesOnFinAckOrAfterWaitingForIt) {
  const Bytes fin = encode_frame(Flag::kFin, {});
  const Bytes fin_ack = encode_frame(Flag::kFinAck, {});
  for (bool peer_acks : {true, false}) {
    SCOPED_TRACE(peer_acks ? "peer acks our FIN" : "peer never acks");
    DataChannelConfig config;
    // Acked: the wait is long enough that only the FIN_ACK can end it.
    config.fin_ack_timeout = peer_acks ? std::chrono::milliseconds(3'600'000) : std::chrono::milliseconds(100);
    RawPeerLink link(config);
    const ChannelId id = link.open(1)[0];
    ASSERT_TRUE(link.send(id, encode_frame(std::nullopt, as_bytes("q"))));
    ASSERT_TRUE(link.send(id, fin));
    auto s = link.inbound[0];
    EXPECT_EQ(link.run(read_all_text(*s)), "q");
    ASSERT_TRUE(run_until(link.io, [&] { return link.got(id, fin_ack) == 1; })) << "our FIN_ACK for the peer's FIN";
    ASSERT_TRUE(link.run(write_text(*s, "a")).ok());
    ASSERT_TRUE(link.run(s->close_write()).ok());
    ASSERT_TRUE(run_until(link.io, [&] { return link.got(id, fin) == 1; }));
    s.reset();
    link.inbound.clear();
    EXPECT_TRUE(link.raw_closed.empty()) << "closed before the FIN_ACK or its wait";
    if (peer_acks) {
      ASSERT_TRUE(link.send(id, fin_ack));
    }
    ASSERT_TRUE(run_until(link.io, [&] { return link.raw_closed.size() == 1; }));
    EXPECT_EQ(link.raw_closed[0], id);
    EXPECT_EQ(link.got(id, encode_frame(Flag::kReset, {})), 0u) << "a clean close, not a reset";
  }
}

TEST(DataChannelConnection, SlowReaderHoldsThePeerBackInsteadOfBuffering) {
  DataChannelConfig config;
  config.stream_unread_limit = 64 * 1024;
  config.connection_unread_limit = 128 * 1024;
  config.sctp.receive_buffer = 256 * 1024;
  SctpConfig raw_config;
  raw_config.send_buffer = 256 * 1024;
  RawPeerLink link(config, raw_config);
  const ChannelId id = link.open(1)[0];
  // The raw peer sends as fast as it may while nobody reads. Without back
  // pressure it would go on for ever; with it the peer stalls once the
  // unread limit, the SCTP receive buffer and its own send buffer are full.
  const Bytes payload(kMaxFramePayload, 0x42);
  const Bytes frame = encode_frame(std::nullopt, payload);
  const std::size_t bound = 4 << 20;
  std::size_t accepted = 0;
  int stalled = 0;
  while (accepted < bound && stalled < 200) {
    auto sent = link.raw->send(id, frame);
    ASSERT_TRUE(sent.ok());
    if (*sent) {
      accepted += payload.size();
      stalled = 0;
    } else {
      ++stalled;
      link.io.run_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_LT(accepted, bound) << "the receiver took everything it was sent";
  // Once the reader reads, everything arrives.
  const std::size_t total = accepted;
  auto reader = [&]() -> asio::awaitable<std::size_t> {
    std::size_t n = 0;
    std::vector<std::uint8_t> buf(32 * 1024);
    while (n < total) {
      auto r = co_await link.inbound[0]->read_some(buf);
      if (!r.ok() || *r == 0) break;
      n += *r;
    }
    co_return n;
  };
  EXPECT_EQ(link.run(reader()), total);
}

// A peer that pushes on several channels nobody reads: the connection holds
// no more than its memory scope lets it reserve (usrsctp's receive buffer
// and the unread data together), the peer stalls, and once the readers
// read, everything arrives and the unread share is given back. A scope
// without room for the receive buffer ends the connection.
TEST(DataChannelConnection, UnreadDataStaysWithinTheMemoryScope) {
  DataChannelConfig config;
  config.sctp.receive_buffer = 256 * 1024;
  SctpConfig raw_config;
  raw_config.send_buffer = 256 * 1024;
  const std::size_t unread_room = 160 * 1024;
  auto scope = MemoryScope::root("connection", config.sctp.receive_buffer + unread_room);
  RawPeerLink link(config, raw_config);
  link.conn->limit_memory(scope);
  const auto ids = link.open(4);
  const Bytes payload(kMaxFramePayload, 0x42);
  const Bytes frame = encode_frame(std::nullopt, payload);
  // Without the scope the channels' own unread limits would take 4 MiB.
  const std::size_t bound = 4 << 20;
  std::size_t accepted = 0;
  int stalled = 0;
  for (std::size_t i = 0; accepted < bound && stalled < 200; ++i) {
    auto sent = link.raw->send(ids[i % ids.size()], frame);
    ASSERT_TRUE(sent.ok());
    if (*sent) {
      accepted += payload.size();
      stalled = 0;
    } else {
      ++stalled;
      link.io.run_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_LE(scope->peak(), scope->limit());
  EXPECT_GT(scope->refusals(), 0u) << "the scope, not the channels' limits, held the peer back";
  // What the peer got rid of: the node's reserved room, the peer's own send
  // buffer and what was on the way.
  EXPECT_LE(accepted, scope->limit() + raw_config.send_buffer + 64 * 1024);
  std::cout << "the peer got " << accepted << " bytes off its hands; accounted peak " << scope->peak() << "\n";

  std::vector<std::size_t> got(ids.size(), 0);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    asio::co_spawn(
        link.io,
        [&, i]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(32 * 1024);
          for (;;) {
            auto r = co_await link.inbound[i]->read_some(buf);
            if (!r.ok() || *r == 0) co_return;
            got[i] += *r;
          }
        },
        asio::detached);
  }
  ASSERT_TRUE(run_until(link.io, [&] { return std::accumulate(got.begin(), got.end(), std::size_t{0}) == accepted; }));
  EXPECT_LE(scope->used(), config.sctp.receive_buffer + config.sctp.max_message);
  EXPECT_LE(scope->peak(), scope->limit());

  RawPeerLink cramped(config, raw_config);
  cramped.conn->limit_memory(MemoryScope::root("connection", config.sctp.receive_buffer / 2));
  EXPECT_TRUE(cramped.conn->is_closed());
}

TEST(DataChannelConnection, ChannelLimitHoldsForBothDirections) {
  DataChannelConfig roomy, tight;
  roomy.max_channels = 8;
  tight.max_channels = 3;
  ChannelLink link(roomy, tight);
  link.start();
  std::vector<std::shared_ptr<AsyncStream>> mine;
  for (int i = 0; i < 4; ++i) mine.push_back(link.client.conn->open_stream().value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(link.run(write_text(*mine[i], "x")).ok());
  // The server takes three and closes the fourth channel again.
  ASSERT_TRUE(run_until(link.io, [&] { return mine[3]->is_reset(); }));
  std::uint8_t buf[4];
  EXPECT_FALSE(link.run(mine[3]->read_some(buf)).ok());
  EXPECT_EQ(link.server.inbound.size(), 3u);
  // The client's channels count against the server's own opening too.
  EXPECT_FALSE(link.server.conn->open_stream().ok());
  link.server.inbound[0]->reset();
  link.server.inbound.erase(link.server.inbound.begin());
  ASSERT_TRUE(run_until(link.io, [&] { return link.server.conn->open_stream().ok(); }));
  // A connection at its own limit refuses to open more.
  ChannelLink full(tight, roomy);
  full.start();
  std::vector<std::shared_ptr<AsyncStream>> three;
  for (int i = 0; i < 3; ++i) three.push_back(full.client.conn->open_stream().value());
  EXPECT_FALSE(full.client.conn->open_stream().ok());
}

TEST(DataChannelConnection, AbortEndsBothSidesAtOnce) {
  ChannelLink link;
  link.start();
  auto s = link.client.conn->open_stream().value();
  ASSERT_TRUE(link.run(write_text(*s, "hello")).ok());
  ASSERT_TRUE(run_until(link.io, [&] { return !link.server.inbound.empty(); }));
  auto peer = link.server.inbound[0];
  link.client.conn->abort("DTLS closed");
  EXPECT_TRUE(link.client.conn->is_closed());
  ASSERT_TRUE(run_until(link.io, [&] { return link.client.closed && link.server.closed; }));
  EXPECT_EQ(*link.client.closed, "DTLS closed");
  EXPECT_TRUE(s->is_reset());
  EXPECT_FALSE(link.run(write_text(*s, "x")).ok());
  EXPECT_FALSE(link.run(s->close_write()).ok()) << "no clean end for a stream cut off";
  // What arrived before the abort is still read; then the stream fails.
  EXPECT_EQ(link.run(read_all_text(*peer)).rfind("error: ", 0), 0u);
}

TEST(DataChannelConnection, VanishedPeerEndsStreamsAndTellsTheSwarm) {
  DataChannelConfig config;
  config.sctp.rto_initial = std::chrono::milliseconds(100);
  config.sctp.rto_min = std::chrono::milliseconds(50);
  config.sctp.rto_max = std::chrono::milliseconds(200);
  config.sctp.max_retransmits = 3;
  ChannelLink link(config);
  link.start();
  auto s = link.client.conn->open_stream().value();
  ASSERT_TRUE(link.run(write_text(*s, "hello")).ok());
  ASSERT_TRUE(run_until(link.io, [&] { return !link.server.inbound.empty(); }));
  link.wire.cut();
  std::optional<Result<std::size_t>> pending;
  std::uint8_t buf[8];
  asio::co_spawn(
      link.io, [&]() -> asio::awaitable<void> { pending = co_await s->read_some(buf); }, asio::detached);
  ASSERT_TRUE(link.run(write_text(*s, "anyone?")).ok());
  ASSERT_TRUE(run_until(link.io, [&] { return link.client.closed.has_value(); }));
  EXPECT_TRUE(link.client.conn->is_closed());
  ASSERT_TRUE(run_until(link.io, [&] { return pending.has_value(); }));
  EXPECT_FALSE(pending->ok());
  EXPECT_FALSE(link.client.conn->open_stream().ok());
}

}  // namespace data_channel_connection_test
}  // namespace kovra::p2p::webrtc_direct
