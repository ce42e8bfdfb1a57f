/*
 * Checks the DNS codec from both ends: a message must survive encoding and decoding unchanged, and
 * hand-written packets cover what encode_dns() does not produce, namely compression pointers and
 * malformed input. In those packets the header takes 12 bytes, so the first name starts at offset
 * 12 and pointer targets count from there.
 */
#include "p2p/mdns/dns_message.h"

#include <gtest/gtest.h>

namespace kovra::p2p::mdns {
namespace dns_message_test {

// Takes ints so that numbers and character literals can share one list without casts.
Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(DnsMessage, RoundTripsQueriesAndAnswers) {
  DnsMessage m;
  m.flags = 0x8400;
  m.questions.push_back(Question{"_p2p._udp.local", 12, 1});
  m.answers.push_back(ResourceRecord{"_p2p._udp.local", 12, 1, 360, std::string("abc._p2p._udp.local")});
  m.additionals.push_back(ResourceRecord{"abc._p2p._udp.local", 16, 1, 360,
                                         std::vector<std::string>{"dnsaddr=/ip4/10.0.0.1/tcp/1", "x"}});
  // With this raw address record all three kinds of record data make the trip, and the class keeps
  // its top bit.
  m.additionals.push_back(ResourceRecord{"abc.local", 1, 0x8001, 120, bytes({10, 0, 0, 1})});
  auto wire = encode_dns(m);
  ASSERT_TRUE(wire.ok());
  auto back = decode_dns(*wire);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(DnsMessage, FollowsBackwardCompressionPointers) {
  // One answer: name "a.local", PTR to "b" + pointer to "local" at offset 14.
  Bytes p = bytes({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                   1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0,  // offset 12: a.local
                   0, 12, 0, 1, 0, 0, 0, 60, 0, 4,        // PTR, IN, ttl 60, 4 bytes
                   1, 'b', 0xc0, 14});
  auto m = decode_dns(p);
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].name, "a.local");
  // The PTR data starts at offset 31; its pointer leads to 14, past the "a" label at 12, so only
  // "local" is appended.
  EXPECT_EQ(std::get<std::string>(m->answers[0].data), "b.local");
}

TEST(DnsMessage, RefusesMalformedPackets) {
  const Bytes header_one_question = bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  auto with = [&](std::initializer_list<int> rest) {
    Bytes p = header_one_question;
    for (int b : rest) p.push_back(static_cast<std::uint8_t>(b));
    return p;
  };
  // A length byte of 64 is 0x40, which sets one of the two top bits, so the decoder refuses it as
  // an unknown label kind.
  Bytes long_label = with({64});
  long_label.resize(long_label.size() + 64, 'a');
  long_label.insert(long_label.end(), {0, 0, 12, 0, 1});
  // Each label takes 61 bytes: four make 244, which fits, and the fifth brings 305.
  Bytes long_name = header_one_question;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(60);
    long_name.insert(long_name.end(), 60, 'a');
  }
  long_name.insert(long_name.end(), {0, 0, 12, 0, 1});
  // Each packet should fail for the reason it names. The forward pointer, for one, aims at offset
  // 20 of a 22-byte packet, so its direction is at fault and not its reach.
  struct Case {
    const char* what;
    Bytes packet;
  } cases[] = {
      {"short header", bytes({0, 0, 0})},
      {"question missing", header_one_question},
      {"pointer to itself", with({0xc0, 12, 0, 12, 0, 1})},
      {"pointer forwards", with({0xc0, 20, 0, 12, 0, 1, 0, 0, 0, 0})},
      {"label past the end", with({5, 'a', 'b'})},
      {"label of 64 bytes", long_label},
      {"name over 255 bytes", long_name},
      {"reserved label kind", with({0x80, 0, 12, 0, 1})},
      {"question cut short", with({1, 'a', 0, 0})},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_dns(c.packet).ok()) << c.what;
}

TEST(DnsMessage, EncoderRefusesWhatTheWireCannotCarry) {
  DnsMessage m;
  m.questions.push_back(Question{std::string(64, 'a') + ".local", 12, 1});
  EXPECT_FALSE(encode_dns(m).ok());
  // Cleared so that the second failure can only come from the TXT string.
  m.questions = {};
  m.answers.push_back(ResourceRecord{"a.local", 16, 1, 1, std::vector<std::string>{std::string(256, 'x')}});
  EXPECT_FALSE(encode_dns(m).ok());
}

}  // namespace dns_message_test
}  // namespace kovra::p2p::mdns
