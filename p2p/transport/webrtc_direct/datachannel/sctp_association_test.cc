/*
 * Runs pairs of SctpAssociation objects against each other over an in-memory wire and checks
 * channel ids, message boundaries, stream resets, size limits, a full send buffer and the ways an
 * association ends. Each test builds a Link, whose two End objects record the events their
 * associations report. Packets cross the wire only while the io_context runs, so a test acts on
 * one end, lets run_until() turn the loop until the recorded state shows the effect, and then
 * checks the details. Data is sent only after link.up() has seen both ends established.
 */
#include "p2p/transport/webrtc_direct/datachannel/sctp_association.h"

#include <gtest/gtest.h>

#include "p2p/transport/webrtc_direct/datachannel/test_wire.h"

namespace kovra::p2p::webrtc_direct {
namespace sctp_association_test {

using testing::run_until;
using testing::Wire;

// One end: the association and everything it reported.
struct End {
  std::unique_ptr<SctpAssociation> assoc;
  // The wire keeps the address of this function and looks at it on delivery, so a test can set it
  // to null to make this end deaf and assign it again later.
  testing::Wire::Deliver deliver;
  bool established = false;
  std::vector<sctp_event::ChannelOpened> opened;
  std::vector<sctp_event::ChannelMessage> messages;
  std::vector<ChannelId> closed_channels;
  int writable = 0;
  std::optional<std::string> closed;

  // The generic lambda is instantiated once per event type, and if constexpr keeps just the branch
  // for that type. An event type without a branch is ignored. Taking the event by value lets a
  // message's bytes be moved into the list.
  void handle(SctpEvent e) {
    std::visit(
        [&](auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, sctp_event::Established>) established = true;
          if constexpr (std::is_same_v<T, sctp_event::ChannelOpened>) opened.push_back(ev);
          if constexpr (std::is_same_v<T, sctp_event::ChannelMessage>) messages.push_back(std::move(ev));
          if constexpr (std::is_same_v<T, sctp_event::ChannelClosed>) closed_channels.push_back(ev.id);
          if constexpr (std::is_same_v<T, sctp_event::Writable>) ++writable;
          if constexpr (std::is_same_v<T, sctp_event::Closed>) closed = ev.reason;
        },
        e);
  }
};

// Two ends joined by one wire. The wire and the handlers hold raw pointers to client and server,
// so a Link must stay where it was built. io is declared first and therefore destroyed last, after
// the wire that refers to it.
struct Link {
  boost::asio::io_context io;
  Wire wire{io};
  End client, server;

  explicit Link(SctpConfig client_config = {}, SctpConfig server_config = {},
                DtlsRole server_role = DtlsRole::kServer) {
    // The directions are crossed: what the client sends goes to server.deliver, and the reverse
    // below. Both functions are still empty at this point, which works because the wire stores
    // their address and drops a packet whose target is null.
    client.assoc = SctpAssociation::create(io.get_executor(), DtlsRole::kClient, wire.direction(&server.deliver),
                                           client_config)
                       .value();
    server.assoc = SctpAssociation::create(io.get_executor(), server_role, wire.direction(&client.deliver),
                                           server_config)
                       .value();
    for (End* e : {&client, &server}) {
      e->deliver = [e](ByteView p) {
        if (e->assoc) e->assoc->receive_packet(p);
      };
      e->assoc->set_event_handler([e](SctpEvent ev) { e->handle(std::move(ev)); });
    }
  }
  // Delivery is switched off before either association goes, so a packet written while one is
  // being torn down cannot reach the other.
  ~Link() {
    client.deliver = nullptr;
    server.deliver = nullptr;
    client.assoc.reset();
    server.assoc.reset();
  }
  bool up() {
    return run_until(io, [&] { return client.established && server.established; });
  }
};

std::string text(const Bytes& b) { return to_string(b); }

TEST(SctpAssociation, BothSidesConnectAndOpenChannelsOfTheirParity) {
  Link link;
  ASSERT_TRUE(link.up());
  // The DTLS client opens even ids above the handshake's 0, the server odd.
  std::vector<ChannelId> client_ids, server_ids;
  for (int i = 0; i < 3; ++i) {
    client_ids.push_back(link.client.assoc->open_channel("", "").value());
    server_ids.push_back(link.server.assoc->open_channel("lbl", "proto").value());
  }
  EXPECT_EQ(client_ids, (std::vector<ChannelId>{2, 4, 6}));
  EXPECT_EQ(server_ids, (std::vector<ChannelId>{1, 3, 5}));
  // An end's opened list holds the channels its peer opened, not its own: the client sees 1, 3 and
  // 5, the server 2, 4 and 6.
  ASSERT_TRUE(run_until(link.io, [&] { return link.client.opened.size() == 3 && link.server.opened.size() == 3; }));
  EXPECT_EQ(link.client.opened[0].id, 1);
  EXPECT_EQ(link.client.opened[0].label, "lbl");
  EXPECT_EQ(link.client.opened[0].protocol, "proto");
  EXPECT_EQ(link.server.opened[2].id, 6);
  // The count covers both origins: three channels opened here plus three accepted from the server.
  EXPECT_EQ(link.client.assoc->channel_count(), 6u);
}

TEST(SctpAssociation, MessagesKeepTheirBoundariesAndChannel) {
  Link link;
  // Opened before the association is up: the open and the data wait for it.
  const ChannelId a = link.client.assoc->open_channel().value();
  ASSERT_TRUE(link.up());
  const ChannelId b = link.client.assoc->open_channel().value();
  auto first = link.client.assoc->send(a, as_bytes("first"));
  // send() has three outcomes: an error, false for "not taken now", and true. Only false is
  // retried, for at most 1000 rounds of 5 ms; an error fails the test at once.
  for (int i = 0; !first.ok() || !*first; ++i) {
    ASSERT_TRUE(first.ok());
    ASSERT_LT(i, 1000);
    link.io.run_for(std::chrono::milliseconds(5));
    first = link.client.assoc->send(a, as_bytes("first"));
  }
  // Both opens are awaited before more data goes out. The checks below then expect the four
  // messages in sending order, even though they alternate between channels a and b.
  ASSERT_TRUE(run_until(link.io, [&] { return link.server.opened.size() == 2; }));
  ASSERT_TRUE(link.client.assoc->send(b, as_bytes("second")).value());
  ASSERT_TRUE(link.client.assoc->send(a, {}).value());  // empty: sent as the "empty" PPID
  // 16,384 bytes is the largest message the default configuration sends; one byte more is refused
  // at the end of this test.
  const Bytes big(16'384, 0x5a);
  ASSERT_TRUE(link.client.assoc->send(b, big).value());
  ASSERT_TRUE(run_until(link.io, [&] { return link.server.messages.size() == 4; }));
  const auto& m = link.server.messages;
  EXPECT_EQ(m[0].id, a);
  EXPECT_EQ(text(m[0].data), "first");
  EXPECT_EQ(m[1].id, b);
  EXPECT_EQ(text(m[1].data), "second");
  EXPECT_EQ(m[2].id, a);
  EXPECT_TRUE(m[2].data.empty());
  EXPECT_EQ(m[3].data, big);
  EXPECT_FALSE(link.client.assoc->send(a, Bytes(16'385, 1)).ok()) << "larger than any peer takes";
}

TEST(SctpAssociation, ClosingAChannelResetsBothStreamsAndFreesItsId) {
  Link link;
  ASSERT_TRUE(link.up());
  const ChannelId id = link.client.assoc->open_channel().value();
  const ChannelId other = link.client.assoc->open_channel().value();
  ASSERT_TRUE(run_until(link.io, [&] { return link.server.opened.size() == 2; }));
  ASSERT_TRUE(link.client.assoc->send(id, as_bytes("before close")).value());
  link.client.assoc->close_channel(id);
  // The refusal is immediate: no packet has crossed the wire since close_channel(), so the closing
  // end itself must remember the state.
  EXPECT_FALSE(link.client.assoc->send(id, as_bytes("after")).ok());
  ASSERT_TRUE(run_until(link.io, [&] { return !link.server.closed_channels.empty(); }));
  EXPECT_EQ(link.server.closed_channels, std::vector<ChannelId>{id});
  ASSERT_EQ(link.server.messages.size(), 1u) << "data sent before the close arrives first";
  EXPECT_EQ(text(link.server.messages[0].data), "before close");
  EXPECT_FALSE(link.server.assoc->send(id, as_bytes("x")).ok());
  // Once both directions are reset the id is handed out again.
  ASSERT_TRUE(run_until(link.io, [&] { return link.client.assoc->channel_count() == 1; }));
  std::optional<ChannelId> reused;
  // The condition itself opens a channel on each poll. If the id is not the one wanted, say 6
  // instead of 2, that channel is closed again so that failed attempts do not pile up, and the
  // next poll tries anew.
  ASSERT_TRUE(run_until(link.io, [&] {
    auto again = link.client.assoc->open_channel();
    if (again.ok() && *again == id) reused = *again;
    if (again.ok() && *again != id) link.client.assoc->close_channel(*again);
    return reused.has_value();
  }));
  EXPECT_TRUE(link.client.closed_channels.empty()) << "no event for a channel we closed ourselves";
  // The untouched channel still works in both directions.
  ASSERT_TRUE(link.server.assoc->send(other, as_bytes("still here")).value());
  ASSERT_TRUE(run_until(link.io, [&] { return !link.client.messages.empty(); }));
  EXPECT_EQ(text(link.client.messages.back().data), "still here");
}

TEST(SctpAssociation, OversizedMessageIsReportedWithoutItsBytes) {
  SctpConfig lenient;
  lenient.max_message = 64 * 1024;  // a peer that ignores the announced limit
  Link link(lenient, SctpConfig{});
  ASSERT_TRUE(link.up());
  const ChannelId id = link.client.assoc->open_channel().value();
  ASSERT_TRUE(run_until(link.io, [&] { return link.server.opened.size() == 1; }));
  // 40,000 bytes fits the client's limit of 65,536 but exceeds the server's default. The server
  // must report the message with the flag set and no data, and still deliver the following one
  // intact.
  ASSERT_TRUE(link.client.assoc->send(id, Bytes(40'000, 7)).value());
  ASSERT_TRUE(link.client.assoc->send(id, as_bytes("next")).value());
  ASSERT_TRUE(run_until(link.io, [&] { return link.server.messages.size() == 2; }));
  EXPECT_TRUE(link.server.messages[0].oversized);
  EXPECT_TRUE(link.server.messages[0].data.empty());
  EXPECT_FALSE(link.server.messages[1].oversized);
  EXPECT_EQ(text(link.server.messages[1].data), "next");
}

TEST(SctpAssociation, RefusesChannelsOpenedWithOurParity) {
  // Both ends believe they were the DTLS client: each opens even ids, and
  // each refuses the other's by closing the channel again, so neither
  // takes a channel that could collide with one of its own.
  Link link(SctpConfig{}, SctpConfig{}, DtlsRole::kClient);
  ASSERT_TRUE(link.up());
  // The server end also runs as a DTLS client here, so its first id is 2, not 1.
  const ChannelId id = link.server.assoc->open_channel().value();
  ASSERT_EQ(id, 2);
  // The opener learns of the refusal as an ordinary ChannelClosed event, while the refusing end
  // reports no ChannelOpened at all.
  ASSERT_TRUE(run_until(link.io, [&] { return !link.server.closed_channels.empty(); }));
  EXPECT_EQ(link.server.closed_channels, std::vector<ChannelId>{2});
  EXPECT_TRUE(link.client.opened.empty());
  // The refused id is free again on both ends once the resets are done.
  ASSERT_TRUE(run_until(link.io, [&] { return link.server.assoc->channel_count() == 0; }));
}

TEST(SctpAssociation, FullSendBufferRefusesInsteadOfQueueing) {
  SctpConfig small;
  small.send_buffer = 64 * 1024;
  Link link(small, SctpConfig{});
  ASSERT_TRUE(link.up());
  const ChannelId id = link.client.assoc->open_channel().value();
  ASSERT_TRUE(run_until(link.io, [&] { return link.server.opened.size() == 1; }));
  link.server.deliver = nullptr;  // the server hears nothing: nothing is acked
  const Bytes chunk(16'000, 3);
  int taken = 0;
  // A hundred chunks make 1,600,000 bytes against a buffer of 65,536, so a refusal has to come
  // before the loop ends. A full buffer is not an error: the result stays ok and holds false.
  for (int i = 0; i < 100; ++i) {
    auto r = link.client.assoc->send(id, chunk);
    ASSERT_TRUE(r.ok());
    if (!*r) break;
    ++taken;
  }
  EXPECT_LT(taken, 100) << "the send buffer never filled";
  EXPECT_TRUE(link.client.assoc->send_blocked());
  // Once packets flow again, SACKs make room and the sender hears of it.
  link.server.deliver = [&](ByteView p) { link.server.assoc->receive_packet(p); };
  ASSERT_TRUE(run_until(link.io, [&] { return link.client.writable > 0; }));
  // Each accepted chunk must still arrive, including those whose packets were dropped while the
  // server was deaf. Resending them takes time, hence the longer bound.
  ASSERT_TRUE(run_until(link.io, [&] { return link.server.messages.size() >= static_cast<std::size_t>(taken); },
                        std::chrono::seconds(120)));
}

TEST(SctpAssociation, PeerThatVanishesOrAbortsEndsTheAssociation) {
  // Short timers and few retransmissions let the client give up on a silent peer well within the
  // 60 seconds run_until() allows.
  SctpConfig quick;
  quick.rto_initial = std::chrono::milliseconds(100);
  quick.rto_min = std::chrono::milliseconds(50);
  quick.rto_max = std::chrono::milliseconds(200);
  quick.max_retransmits = 3;
  {
    Link link(quick, quick);
    ASSERT_TRUE(link.up());
    const ChannelId id = link.client.assoc->open_channel().value();
    link.wire.cut();
    // The send is still accepted after the cut, since the client cannot know yet that the peer is
    // gone. Its missing acknowledgement is what leads to the close.
    ASSERT_TRUE(link.client.assoc->send(id, as_bytes("into the void")).value());
    ASSERT_TRUE(run_until(link.io, [&] { return link.client.closed.has_value(); }));
    EXPECT_TRUE(link.client.assoc->is_closed());
    EXPECT_FALSE(link.client.assoc->send(id, as_bytes("x")).ok());
    EXPECT_FALSE(link.client.assoc->open_channel().ok());
  }
  {
    Link link;
    ASSERT_TRUE(link.up());
    link.server.assoc->abort("going away");
    // The aborting end is closed as soon as abort() returns, whereas the Closed events are awaited
    // on both ends.
    EXPECT_TRUE(link.server.assoc->is_closed());
    ASSERT_TRUE(run_until(link.io, [&] { return link.client.closed.has_value() && link.server.closed.has_value(); }));
    EXPECT_EQ(*link.server.closed, "going away");
  }
  {
    Link link;
    ASSERT_TRUE(link.up());
    // An orderly shutdown by one end must finish with a Closed event on both.
    link.client.assoc->shutdown();
    ASSERT_TRUE(run_until(link.io, [&] { return link.client.closed.has_value() && link.server.closed.has_value(); }));
  }
}

}  // namespace sctp_association_test
}  // namespace kovra::p2p::webrtc_direct
