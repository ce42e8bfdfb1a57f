#include "p2p/transport/webrtc_direct/dtls.h"

#include <gtest/gtest.h>

#include <thread>

namespace kovra::p2p::webrtc_direct {
namespace dtls_test {

struct Pair {
  std::shared_ptr<DtlsContext> client_ctx, server_ctx;
  std::unique_ptr<DtlsSession> client, server;

  explicit Pair(std::optional<Fingerprint> expected_override = std::nullopt) {
    auto cc = make_certificate();
    auto sc = make_certificate();
    client_ctx = *DtlsContext::create(*cc);
    server_ctx = *DtlsContext::create(*sc);
    client = std::move(DtlsSession::create(client_ctx, DtlsSession::Role::kClient,
                                           expected_override ? *expected_override : sc->fingerprint))
                 .value();
    server = std::move(DtlsSession::create(server_ctx, DtlsSession::Role::kServer, std::nullopt)).value();
  }
  // Moves every datagram across until both sides are quiet; drop_first
  // loses that many server datagrams on the way.
  void pump(int drop_server = 0) {
    for (int round = 0; round < 50; ++round) {
      auto c = client->take_datagrams();
      auto s = server->take_datagrams();
      if (c.empty() && s.empty()) return;
      for (auto& d : c) server->feed(d);
      for (auto& d : s) {
        if (drop_server > 0) {
          --drop_server;
          continue;
        }
        client->feed(d);
      }
    }
  }
};

TEST(Dtls, HandshakePinsFingerprintsAndCarriesRecords) {
  Pair p;
  p.client->start();
  p.pump();
  ASSERT_EQ(p.client->state(), DtlsSession::State::kOpen) << p.client->failure();
  ASSERT_EQ(p.server->state(), DtlsSession::State::kOpen) << p.server->failure();
  EXPECT_EQ(p.server->remote_fingerprint(), p.client_ctx->fingerprint());
  EXPECT_EQ(p.client->remote_fingerprint(), p.server_ctx->fingerprint());

  // Each send is one record in one datagram, delivered whole.
  Bytes big(4000, 0x5a);
  ASSERT_TRUE(p.client->send(Bytes{1, 2, 3}).ok());
  ASSERT_TRUE(p.client->send(big).ok());
  auto out = p.client->take_datagrams();
  ASSERT_EQ(out.size(), 2u);
  for (auto& d : out) p.server->feed(d);
  auto got = p.server->take_received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Bytes{1, 2, 3}));
  EXPECT_EQ(got[1], big);

  ASSERT_TRUE(p.server->send(Bytes{9}).ok());
  for (auto& d : p.server->take_datagrams()) p.client->feed(d);
  EXPECT_EQ(p.client->take_received().front(), Bytes{9});

  p.server->close();
  for (auto& d : p.server->take_datagrams()) p.client->feed(d);
  EXPECT_EQ(p.client->state(), DtlsSession::State::kClosed);
}

// A session with a sink hands every datagram over as it is written, the
// ones queued before the sink was set first, in order.
TEST(Dtls, DatagramSinkTakesWhatWouldBeQueued) {
  Pair p;
  p.client->start();  // the first flight waits in the queue
  std::vector<Bytes> to_server, to_client;
  p.client->set_datagram_sink([&](ByteView d) { to_server.emplace_back(d.begin(), d.end()); });
  p.server->set_datagram_sink([&](ByteView d) { to_client.emplace_back(d.begin(), d.end()); });
  ASSERT_FALSE(to_server.empty());
  EXPECT_TRUE(p.client->take_datagrams().empty());
  for (int round = 0; round < 50 && !(to_server.empty() && to_client.empty()); ++round) {
    for (auto& d : std::exchange(to_client, {})) p.client->feed(d);
    for (auto& d : std::exchange(to_server, {})) p.server->feed(d);
  }
  ASSERT_EQ(p.client->state(), DtlsSession::State::kOpen) << p.client->failure();
  ASSERT_EQ(p.server->state(), DtlsSession::State::kOpen) << p.server->failure();
  ASSERT_TRUE(p.client->send(Bytes{7, 7}).ok());
  EXPECT_TRUE(p.client->take_datagrams().empty());
  ASSERT_EQ(to_server.size(), 1u);
  p.server->feed(to_server[0]);
  EXPECT_EQ(p.server->take_received(), (std::vector<Bytes>{Bytes{7, 7}}));
}

TEST(Dtls, CertificateNotMatchingTheCerthashIsRefused) {
  Fingerprint wrong{};
  wrong.fill(0x42);
  Pair p(wrong);
  p.client->start();
  p.pump();
  EXPECT_EQ(p.client->state(), DtlsSession::State::kFailed);
  EXPECT_NE(p.client->failure().find("certhash"), std::string::npos) << p.client->failure();
  // The server hears the alert and gives up too; it never opens.
  EXPECT_NE(p.server->state(), DtlsSession::State::kOpen);
  EXPECT_FALSE(p.client->send(Bytes{1}).ok());
}

TEST(Dtls, LostFlightIsSentAgainOnTimeout) {
  Pair p;
  p.client->start();
  p.pump(/*drop_server=*/100);  // the whole server flight is lost
  ASSERT_EQ(p.client->state(), DtlsSession::State::kHandshaking);
  auto wait = p.client->next_timeout();
  ASSERT_TRUE(wait);
  // OpenSSL keeps its own clock: wait for the timer to come due (about a
  // second), with a generous bound.
  for (int i = 0; i < 100 && p.client->next_timeout() && p.client->next_timeout()->count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p.client->on_timeout();
  p.server->on_timeout();
  p.pump();
  EXPECT_EQ(p.client->state(), DtlsSession::State::kOpen) << p.client->failure();
  EXPECT_EQ(p.server->state(), DtlsSession::State::kOpen) << p.server->failure();
}

TEST(Dtls, GarbageBeforeAndAfterTheHandshakeIsHarmless) {
  Pair p;
  p.server->feed(Bytes{22, 0xfe, 0xfd, 0, 0});  // a record header with nothing behind it
  p.server->feed(Bytes(300, 0xee));
  EXPECT_EQ(p.server->state(), DtlsSession::State::kHandshaking) << p.server->failure();
  p.client->start();
  p.pump();
  ASSERT_EQ(p.client->state(), DtlsSession::State::kOpen) << p.client->failure();
  ASSERT_EQ(p.server->state(), DtlsSession::State::kOpen) << p.server->failure();
  Bytes forged = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 4, 1, 2, 3, 4};  // unauthenticated app data
  p.server->feed(forged);
  EXPECT_TRUE(p.server->take_received().empty());
  EXPECT_EQ(p.server->state(), DtlsSession::State::kOpen) << p.server->failure();
}

}  // namespace dtls_test
}  // namespace kovra::p2p::webrtc_direct
