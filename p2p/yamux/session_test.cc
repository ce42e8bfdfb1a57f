#include "p2p/yamux/session.h"

#include <gtest/gtest.h>

#include <map>

namespace kovra::p2p::yamux {
namespace {

// What the application saw of one event, data copied out of the session.
struct Seen {
  Event::Kind kind;
  std::uint32_t stream_id;
  Bytes data;
};

// Two sessions wired back to back; collects what each side's app sees.
struct Link {
  Session client{Side::kClient};
  Session server{Side::kServer};
  std::vector<Seen> client_events, server_events;

  static Seen seen(const Event& e) { return {e.kind, e.stream_id, Bytes(e.data.begin(), e.data.end())}; }

  void pump() {
    for (int i = 0; i < 100; ++i) {
      Bytes a = client.take_output(), b = server.take_output();
      if (a.empty() && b.empty()) break;
      ASSERT_TRUE(server.feed(a).ok());
      ASSERT_TRUE(client.feed(b).ok());
      while (auto e = client.poll_event()) client_events.push_back(seen(*e));
      while (auto e = server.poll_event()) server_events.push_back(seen(*e));
    }
  }
};

std::size_t count(const std::vector<Seen>& events, Event::Kind kind) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const Seen& e) { return e.kind == kind; }));
}

TEST(YamuxFrame, HeaderWireForm) {
  Bytes out;
  Header{0, FrameType::kWindowUpdate, kSyn | kFin, 0x01020304, 0x00040000}.encode(out);
  EXPECT_EQ(out, (Bytes{0, 1, 0, 5, 1, 2, 3, 4, 0, 4, 0, 0}));
  const Header h = Header::decode(out);
  EXPECT_EQ(h.stream_id, 0x01020304u);
  EXPECT_EQ(h.flags, kSyn | kFin);
}

// TCP cuts the byte stream anywhere: inside a header, inside a body, or
// several frames at once. Whatever the cuts, the receiver sees the same
// streams, data and closes.
TEST(Yamux, FramesCutAtAnyPointArriveWhole) {
  Session sender{Side::kClient};
  Bytes payload(40'000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  auto first = sender.open_stream(), second = sender.open_stream();
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ(sender.send(*first, payload), payload.size());
  ASSERT_EQ(sender.send(*second, to_bytes("x")), 1u);
  sender.close(*first);
  const Bytes wire = sender.take_output();

  for (std::size_t cut : {std::size_t{1}, std::size_t{5}, kHeaderSize, kHeaderSize + 1, std::size_t{16'395},
                          std::size_t{30'000}, wire.size()}) {
    SCOPED_TRACE(cut);
    Session receiver{Side::kServer};
    std::map<std::uint32_t, Bytes> data;
    std::vector<std::uint32_t> opened, closed;
    for (std::size_t off = 0; off < wire.size(); off += cut) {
      ASSERT_TRUE(receiver.feed(ByteView(wire).subspan(off, std::min(cut, wire.size() - off))).ok());
      while (auto e = receiver.poll_event()) {
        if (e->kind == Event::Kind::kInboundStream) opened.push_back(e->stream_id);
        if (e->kind == Event::Kind::kData) append(data[e->stream_id], e->data);
        if (e->kind == Event::Kind::kRemoteClosed) closed.push_back(e->stream_id);
      }
    }
    EXPECT_EQ(opened, (std::vector<std::uint32_t>{*first, *second}));
    EXPECT_EQ(data[*first], payload);
    EXPECT_EQ(to_string(data[*second]), "x");
    EXPECT_EQ(closed, std::vector<std::uint32_t>{*first});
  }
}

// A frame cut off at the end of one read is kept until it is whole, and
// one big frame must not leave every later read of the connection paying
// for its storage. Cuts land inside frames all along, as TCP makes them.
TEST(Yamux, ABigFramesStorageIsLetGoOnceFramesAreSmallAgain) {
  Session sender{Side::kClient, Config{.max_frame_data = 256 * 1024}};
  Session receiver{Side::kServer};
  std::map<std::uint32_t, Bytes> sent, got;
  auto deliver = [&](std::size_t piece) {
    const Bytes wire = sender.take_output();
    for (std::size_t off = 0; off < wire.size(); off += piece) {
      ASSERT_TRUE(receiver.feed(ByteView(wire).subspan(off, std::min(piece, wire.size() - off))).ok());
      while (auto e = receiver.poll_event()) {
        if (e->kind == Event::Kind::kData) append(got[e->stream_id], e->data);
      }
    }
  };
  auto send = [&](std::uint32_t id, std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + sent[id].size() + id);
    ASSERT_EQ(sender.send(id, data), size);
    append(sent[id], data);
  };
  auto first = sender.open_stream(), second = sender.open_stream();
  ASSERT_TRUE(first.ok() && second.ok());

  send(*first, 200'000);
  deliver(120'000);
  ASSERT_GE(receiver.frame_buffer_capacity(), 200'000u);

  for (int i = 0; i < 12; ++i) {
    send(*first, 100);
    deliver(60);
  }
  EXPECT_LE(receiver.frame_buffer_capacity(), 64u * 1024u);

  // Let go while holding the start of a frame: the rest still joins it.
  send(*second, 150'000);
  deliver(1'000);
  for (int i = 0; i < 12; ++i) {
    send(*second, 100);
    deliver(60);
  }
  EXPECT_LE(receiver.frame_buffer_capacity(), 64u * 1024u);
  EXPECT_EQ(got, sent);
}

TEST(Yamux, OpenSendCloseBothWays) {
  Link l;
  auto id = l.client.open_stream();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 1u);
  EXPECT_EQ(l.client.send(*id, to_bytes("hello")), 5u);
  l.client.close(*id);
  l.pump();
  ASSERT_GE(l.server_events.size(), 3u);
  EXPECT_EQ(l.server_events[0].kind, Event::Kind::kInboundStream);
  EXPECT_EQ(l.server_events[1].kind, Event::Kind::kData);
  EXPECT_EQ(to_string(l.server_events[1].data), "hello");
  EXPECT_EQ(l.server_events[2].kind, Event::Kind::kRemoteClosed);
  EXPECT_EQ(l.server.send(1, to_bytes("world")), 5u);
  l.server.close(1);
  l.pump();
  EXPECT_EQ(count(l.client_events, Event::Kind::kData), 1u);
  EXPECT_EQ(count(l.client_events, Event::Kind::kRemoteClosed), 1u);
  // Closed both ways: both sides forget the stream.
  EXPECT_FALSE(l.client.is_open(1));
  EXPECT_FALSE(l.server.is_open(1));
}

TEST(Yamux, WritesAreCutIntoSmallFrames) {
  Session s(Side::kClient);
  auto id = s.open_stream();
  (void)s.take_output();
  EXPECT_EQ(s.send(*id, Bytes(40000, 7)), 40000u);
  const Bytes out = s.take_output();
  EXPECT_EQ(out.size(), 40000u + 3 * kHeaderSize);
  EXPECT_EQ(Header::decode(out).length, 16384u);
}

TEST(Yamux, SendWindowHoldsTheWriterUntilTheReaderConsumes) {
  Link l;
  auto id = l.client.open_stream();
  const Bytes chunk(1 << 20, 1);
  EXPECT_EQ(l.client.send(*id, chunk), 256u * 1024u);
  EXPECT_EQ(l.client.send(*id, chunk), 0u);
  l.pump();
  // The server has not consumed anything: no credit comes back.
  EXPECT_EQ(l.client.send_window(*id), 0u);
  l.server.consume(*id, 256 * 1024);
  l.pump();
  EXPECT_GT(l.client.send_window(*id), 256u * 1024u);
  EXPECT_GE(count(l.client_events, Event::Kind::kWritable), 1u);
}

TEST(Yamux, DataBeyondTheWindowIsAProtocolError) {
  Session server(Side::kServer);
  Bytes in;
  Header{0, FrameType::kData, kSyn, 1, 300 * 1024}.encode(in);
  in.resize(in.size() + 300 * 1024);
  EXPECT_FALSE(server.feed(in).ok());
  EXPECT_TRUE(server.closed());
  const Bytes out = server.take_output();
  ASSERT_GE(out.size(), kHeaderSize);
  const Header last = Header::decode(ByteView(out).last(kHeaderSize));
  EXPECT_EQ(last.type, FrameType::kGoAway);
  EXPECT_EQ(last.length, static_cast<std::uint32_t>(GoAwayCode::kProtocolError));
}

TEST(Yamux, AnswersPings) {
  Session s(Side::kServer);
  Bytes ping;
  Header{0, FrameType::kPing, kSyn, 0, 0xabcdef}.encode(ping);
  ASSERT_TRUE(s.feed(ping).ok());
  const Header pong = Header::decode(s.take_output());
  EXPECT_EQ(pong.type, FrameType::kPing);
  EXPECT_EQ(pong.flags, kAck);
  EXPECT_EQ(pong.length, 0xabcdefu);
}

TEST(Yamux, RefusesStreamsOverTheLimit) {
  Config c;
  c.max_streams = 2;
  Session server(Side::kServer, c);
  Bytes in;
  for (std::uint32_t id : {1u, 3u, 5u}) Header{0, FrameType::kWindowUpdate, kSyn, id, 0}.encode(in);
  ASSERT_TRUE(server.feed(in).ok());
  EXPECT_EQ(server.stream_count(), 2u);
  const Bytes out = server.take_output();
  const Header last = Header::decode(ByteView(out).last(kHeaderSize));
  EXPECT_EQ(last.stream_id, 5u);
  EXPECT_EQ(last.flags, kRst);
  Session client(Side::kClient, c);
  ASSERT_TRUE(client.open_stream().ok());
  ASSERT_TRUE(client.open_stream().ok());
  EXPECT_FALSE(client.open_stream().ok());
}

TEST(Yamux, ResetReachesThePeer) {
  Link l;
  auto id = l.client.open_stream();
  l.pump();
  l.server.reset(*id);
  l.pump();
  EXPECT_EQ(count(l.client_events, Event::Kind::kReset), 1u);
  EXPECT_FALSE(l.client.is_open(*id));
  EXPECT_EQ(l.client.send(*id, to_bytes("x")), 0u);
}

TEST(Yamux, RejectsProtocolViolations) {
  const std::vector<Bytes> bad = [] {
    std::vector<Bytes> v;
    Bytes b;
    Header{1, FrameType::kData, 0, 1, 0}.encode(b);  // version 1
    v.push_back(b);
    b.clear();
    Header{0, static_cast<FrameType>(9), 0, 1, 0}.encode(b);  // unknown type
    v.push_back(b);
    b.clear();
    Header{0, FrameType::kWindowUpdate, kSyn, 2, 0}.encode(b);  // server parity from client
    v.push_back(b);
    b.clear();
    Header{0, FrameType::kWindowUpdate, kSyn, 1, 0}.encode(b);  // duplicate SYN
    Header{0, FrameType::kWindowUpdate, kSyn, 1, 0}.encode(b);
    v.push_back(b);
    return v;
  }();
  for (const auto& in : bad) {
    Session server(Side::kServer);
    EXPECT_FALSE(server.feed(in).ok());
  }
}

TEST(Yamux, GoAwayEndsTheSession) {
  Link l;
  l.server.go_away();
  l.pump();
  EXPECT_EQ(count(l.client_events, Event::Kind::kGoAway), 1u);
  EXPECT_FALSE(l.client.open_stream().ok());
}

// Credit follows the reader. A reader that takes a little and stops (a
// ping handler stuck in its echo) gets the peer no more credit, however
// long the sender waits; a reader that keeps up sees the window double
// towards the largest stream window, never past it.
TEST(YamuxWindow, CreditFollowsTheReaderAndGrowsOnlyWhileItKeepsUp) {
  Link l;
  auto id = l.client.open_stream();
  ASSERT_TRUE(id.ok());
  const Bytes chunk(1 << 20, 1);
  EXPECT_EQ(l.client.send(*id, chunk), 256u * 1024u);
  l.pump();
  l.server.consume(*id, 32);
  l.pump();
  EXPECT_EQ(l.client.send_window(*id), 0u) << "32 bytes read earn no new window";
  EXPECT_EQ(l.server.memory().used(), 256u * 1024u);

  // Now the reader drains all it gets, again and again.
  l.server.consume(*id, 256 * 1024 - 32);
  std::size_t sent = 256 * 1024, largest = 0;
  for (int round = 0; round < 40; ++round) {
    l.pump();
    largest = std::max(largest, l.client.send_window(*id));
    const std::size_t n = l.client.send(*id, chunk);
    sent += n;
    l.pump();
    l.server.consume(*id, n);
  }
  EXPECT_EQ(largest, 16u * 1024u * 1024u);
  EXPECT_LE(l.server.memory().peak(), 16u * 1024u * 1024u);
  EXPECT_GT(sent, 32u * 1024u * 1024u);
}

// A stream's whole window is reserved before the peer may use it: a
// stream of the peer's without room for its first window is refused
// with RST, one of ours is reset when the peer first answers on it, and
// closing streams makes room. Ours reserve nothing until the peer answers.
TEST(YamuxWindow, StreamsWithoutRoomForTheirFirstWindowAreRefused) {
  auto scope = MemoryScope::root("connection", 3 * 256 * 1024);
  Session server(Side::kServer);
  server.limit_memory(scope);
  Bytes in;
  for (std::uint32_t id : {1u, 3u, 5u, 7u}) Header{0, FrameType::kWindowUpdate, kSyn, id, 0}.encode(in);
  ASSERT_TRUE(server.feed(in).ok());
  EXPECT_EQ(server.stream_count(), 3u);
  EXPECT_EQ(server.refused_for_memory(), 1u);
  const Bytes out = server.take_output();
  const Header last = Header::decode(ByteView(out).last(kHeaderSize));
  EXPECT_EQ(last.stream_id, 7u);
  EXPECT_EQ(last.flags, kRst);
  // Ours opens, but the peer's answer finds no room: it is reset, and what
  // the answer carried is not held.
  auto ours = server.open_stream();
  ASSERT_TRUE(ours.ok());
  EXPECT_EQ(scope->used(), 3u * 256u * 1024u);
  (void)server.take_output();
  in.clear();
  Header{0, FrameType::kData, kAck, *ours, 1000}.encode(in);
  in.resize(in.size() + 1000);
  ASSERT_TRUE(server.feed(in).ok());
  EXPECT_FALSE(server.is_open(*ours));
  EXPECT_EQ(server.refused_for_memory(), 2u);
  const Bytes refusal = server.take_output();
  ASSERT_EQ(refusal.size(), kHeaderSize);
  EXPECT_EQ(Header::decode(refusal).flags, kRst);
  EXPECT_EQ(scope->used(), 3u * 256u * 1024u);

  server.reset(3);
  EXPECT_EQ(scope->used(), 2u * 256u * 1024u);
  // A stream of ours the peer never answers holds nothing; once it does,
  // its first window is reserved.
  auto next = server.open_stream();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(scope->used(), 2u * 256u * 1024u);
  in.clear();
  Header{0, FrameType::kWindowUpdate, kAck, *next, 0}.encode(in);
  ASSERT_TRUE(server.feed(in).ok());
  EXPECT_TRUE(server.is_open(*next));
  EXPECT_EQ(scope->used(), 3u * 256u * 1024u);
  // The peer's FIN ends its credit: only what waits unread stays held.
  in.clear();
  Header{0, FrameType::kData, kFin, 1, 100}.encode(in);
  in.resize(in.size() + 100);
  ASSERT_TRUE(server.feed(in).ok());
  EXPECT_EQ(scope->used(), 3u * 256u * 1024u - (256u * 1024u - 100u));
}

// What feed() writes in answer to the peer is told apart from what our
// own streams write, so a driver can stop reading a peer that asks for
// answers it never reads.
TEST(YamuxWindow, AnswersToThePeerAreCountedApart) {
  Session s(Side::kServer);
  auto ours = s.open_stream();
  ASSERT_TRUE(ours.ok());
  EXPECT_EQ(s.answers_queued(), 0u);
  Bytes pings;
  for (std::uint32_t i = 0; i < 100; ++i) Header{0, FrameType::kPing, kSyn, 0, i}.encode(pings);
  Header{0, FrameType::kWindowUpdate, kSyn, 1, 0}.encode(pings);
  ASSERT_TRUE(s.feed(pings).ok());
  EXPECT_EQ(s.answers_queued(), 101u * kHeaderSize);
  EXPECT_EQ(s.output_size(), 102u * kHeaderSize);
  Bytes spare;
  s.swap_output(spare);
  EXPECT_EQ(s.answers_queued(), 0u);
}

}  // namespace
}  // namespace kovra::p2p::yamux
