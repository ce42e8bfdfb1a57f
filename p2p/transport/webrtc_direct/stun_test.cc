/*
 * Tests the STUN codec and the ICE checks built on it. Published sample messages show that the
 * parser agrees with other implementations, and round trips show that it agrees with the encoder.
 * Damaged copies of a sample must be refused, and a last test plays dialer and listener against
 * each other in memory, without sockets.
 */
#include "p2p/transport/webrtc_direct/stun.h"

#include <gtest/gtest.h>

#include "p2p/transport/webrtc_direct/ice.h"

namespace kovra::p2p::webrtc_direct {
namespace stun_test {

// Turns pairs of hex digits into bytes, skipping blanks and newlines between pairs: "b7" becomes
// 11 << 4 | 7 = 0xb7. Setting bit 0x20 lets upper-case digits work too.
Bytes hex(std::string_view h) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ' || h[i] == '\n') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
    i += 2;
  }
  return out;
}

// RFC 5769 2.1 and 2.2: a request and a response made by other stacks.
const Bytes kRfcRequest = hex(
    "000100582112a442b7e7a701bc34d686fa87dfae80220010 5354554e20746573742063"
    "6c69656e74002400046e0001ff80290008932ff9b151263b36000600096576746a3a68"
    "36765920202000080014 9aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf");
const Bytes kRfcResponse = hex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f72"
    "20002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06b"
    "e7d780280004c07d4c96");

TEST(Stun, ReadsAndChecksMessagesOfOtherStacks) {
  auto req = stun::parse(kRfcRequest);
  ASSERT_TRUE(req.ok()) << req.error().message();
  EXPECT_EQ(req->kind, stun::Kind::kBindingRequest);
  EXPECT_EQ(req->username, "evtj:h6vY");
  EXPECT_EQ(req->priority, 0x6e0001ffu);
  EXPECT_EQ(req->ice_controlled, 0x932ff9b151263b36ull);
  EXPECT_TRUE(req->has_fingerprint);
  EXPECT_TRUE(stun::integrity_ok(kRfcRequest, *req, "VOkJxbRl1RmTxUk/WvJxBt"));
  // Only the case of the last letter differs, so this shows that the whole password enters the
  // HMAC.
  EXPECT_FALSE(stun::integrity_ok(kRfcRequest, *req, "VOkJxbRl1RmTxUk/WvJxBT"));

  auto resp = stun::parse(kRfcResponse);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->kind, stun::Kind::kBindingSuccess);
  ASSERT_TRUE(resp->xor_mapped);
  EXPECT_EQ(resp->xor_mapped->address().to_string(), "192.0.2.1");
  // The wire holds 0xa147; XORed with 0x2112, the top half of the cookie, it gives 0x8055, which
  // is 32853.
  EXPECT_EQ(resp->xor_mapped->port(), 32853);
  EXPECT_TRUE(stun::integrity_ok(kRfcResponse, *resp, "VOkJxbRl1RmTxUk/WvJxBt"));
}

TEST(Stun, EncodesWhatItReads) {
  // One address of each family, because the XOR mask and the attribute length differ between them.
  for (const char* ip : {"127.0.0.1", "2001:db8::1"}) {
    stun::Message m;
    m.kind = stun::Kind::kBindingSuccess;
    m.transaction = stun::random_transaction();
    m.username = "abc:defg";  // padded to four bytes
    m.xor_mapped = udp::endpoint(boost::asio::ip::make_address(ip), 40000);
    m.priority = 7;
    m.use_candidate = true;
    m.ice_controlling = 0x0102030405060708ull;
    const Bytes b = stun::encode(m, "password-password-pass");
    auto back = stun::parse(b);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->transaction, m.transaction);
    EXPECT_EQ(back->username, m.username);
    EXPECT_EQ(back->xor_mapped, m.xor_mapped);
    EXPECT_EQ(back->priority, 7u);
    EXPECT_TRUE(back->use_candidate);
    EXPECT_EQ(back->ice_controlling, m.ice_controlling);
    EXPECT_TRUE(stun::integrity_ok(b, *back, "password-password-pass"));
  }
}

TEST(Stun, RefusesDamagedPackets) {
  Bytes flipped = kRfcRequest;
  flipped[30] ^= 1;  // inside SOFTWARE: only FINGERPRINT notices
  Bytes short_len = kRfcRequest;
  // The header now claims 84 bytes of body where 88 follow, so the length test refuses it.
  short_len[3] -= 4;
  Bytes no_cookie = kRfcRequest;
  no_cookie[4] = 0;
  // Cut by two bytes with the header untouched: 106 bytes arrive where the header promises 108.
  Bytes truncated(kRfcRequest.begin(), kRfcRequest.end() - 2);
  Bytes other_method = kRfcRequest;
  other_method[1] = 0x03;  // allocate (TURN)
  for (const Bytes* b : {&flipped, &short_len, &no_cookie, &truncated, &other_method})
    EXPECT_FALSE(stun::parse(*b).ok());
  // Twelve bytes are fewer than the 20 of a header, so this must fail before any field is read.
  EXPECT_FALSE(stun::parse(Bytes(12, 0)).ok());
  EXPECT_TRUE(stun::is_stun(kRfcRequest));
  EXPECT_FALSE(stun::is_stun(Bytes{22, 0xfe, 0xfd}));  // a DTLS handshake record
}

TEST(IceLite, AnswersOnlyChecksSignedWithTheirOwnUfrag) {
  const std::string ufrag = random_ufrag();
  ASSERT_TRUE(is_ice_credential(ufrag));
  EXPECT_EQ(ufrag.rfind(kUfragPrefix, 0), 0u);
  const udp::endpoint from(boost::asio::ip::make_address("127.0.0.1"), 5555);

  IceChecker dialer(ufrag);
  const Bytes check = dialer.make_check();
  auto m = stun::parse(check);
  ASSERT_TRUE(m.ok());
  // With no expected ufrag this is the first request from an unknown address, and the listener
  // takes the ufrag from USERNAME.
  auto answer = answer_binding(check, *m, from, std::nullopt);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->ufrag, ufrag);
  EXPECT_TRUE(answer->nominated);
  // The same valid request is refused when the address is already tied to another ufrag.
  EXPECT_FALSE(answer_binding(check, *m, from, std::string_view("libp2p+webrtc+v1/another-ufrag-value")).ok());

  auto r = stun::parse(answer->response);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->xor_mapped, from);
  EXPECT_TRUE(dialer.on_packet(answer->response, *r, from).succeeded);
  // The same answer again matches no check still outstanding.
  EXPECT_FALSE(dialer.on_packet(answer->response, *r, from).succeeded);

  // A check whose integrity was made with another password is refused.
  stun::Message forged = *m;
  // USERNAME still carries the right ufrag and the checksum is correct, so parsing succeeds and
  // only the HMAC can give the packet away.
  forged.transaction = stun::random_transaction();
  const Bytes bad = stun::encode(forged, "libp2p+webrtc+v1/not-the-ufrag-at-all");
  auto fm = stun::parse(bad);
  ASSERT_TRUE(fm.ok());
  EXPECT_FALSE(answer_binding(bad, *fm, from, std::nullopt).ok());

  // Usernames that could not be a password.
  for (const char* user : {"short:short", "no-colon-at-all-in-this-username", "bad ufrag with spaces!!:x"}) {
    stun::Message u = *m;
    u.username = user;
    // Signing with the text before the colon makes the integrity valid, so the refusal has to come
    // from the USERNAME checks. The first name is too short, the second has no colon and is used
    // whole, and the third is long enough at 23 characters but contains blanks and exclamation
    // marks.
    const std::string pw = std::string(user).substr(0, std::string(user).find(':'));
    const Bytes b = stun::encode(u, pw);
    auto um = stun::parse(b);
    ASSERT_TRUE(um.ok());
    EXPECT_FALSE(answer_binding(b, *um, from, std::nullopt).ok()) << user;
  }
}

}  // namespace stun_test
}  // namespace kovra::p2p::webrtc_direct
