/*
 * Checks the codec in two ways: structs that are encoded and decoded again must come back equal,
 * and protobuf messages built by hand must be decoded or turned down. The second kind goes around
 * encode, which always sets the type and the peer id or status and so cannot produce most of the
 * broken input.
 */
#include "p2p/autonat/message.h"

#include <gtest/gtest.h>

#include "p2p/autonat/autonat.pb.h"
#include "p2p/core/keys.h"
#include "p2p/testing/random_peer.h"

namespace kovra::p2p::autonat {
namespace message_test {

using p2p::testing::random_peer;

Bytes raw(const pb::Message& m) {
  std::string s;
  m.SerializeToString(&s);
  return Bytes(s.begin(), s.end());
}

TEST(AutonatMessage, RequestAndResponseRoundTrip) {
  const PeerId peer = random_peer();
  DialRequest req{peer, {*Multiaddr::parse("/ip4/11.77.0.10/tcp/4001"), *Multiaddr::parse("/ip4/11.77.0.10/udp/9092/quic-v1")}};
  Result<DialRequest> back = decode_request(encode(req));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->peer, peer);
  EXPECT_EQ(back->addrs, req.addrs);

  DialResponse ok{ResponseStatus::kOk, "", *Multiaddr::parse("/ip4/11.77.0.10/tcp/4001")};
  Result<DialResponse> r = decode_response(encode(ok));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, ResponseStatus::kOk);
  EXPECT_EQ(r->addr, ok.addr);

  // With no address set, none may appear after decoding.
  Result<DialResponse> err = decode_response(encode(DialResponse{ResponseStatus::kDialError, "refused", {}}));
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(err->status, ResponseStatus::kDialError);
  EXPECT_EQ(err->text, "refused");
  EXPECT_FALSE(err->addr.has_value());
}

// Addresses that do not parse are dropped, not fatal: the rest of the
// request can still be served.
TEST(AutonatMessage, UnparseableAddressesAreDropped) {
  pb::Message m;
  m.set_type(pb::Message::DIAL);
  auto* p = m.mutable_dial()->mutable_peer();
  const PeerId peer = random_peer();
  p->set_id(std::string(peer.bytes().begin(), peer.bytes().end()));
  // The bad address comes first, so the test also shows that decoding goes on past it.
  p->add_addrs("\xff\xff\xff");
  const Bytes good = Multiaddr::parse("/ip4/11.77.0.10/tcp/4001")->to_bytes();
  p->add_addrs(std::string(good.begin(), good.end()));
  Result<DialRequest> r = decode_request(raw(m));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->addrs.size(), 1u);
  EXPECT_EQ(r->addrs[0].to_string(), "/ip4/11.77.0.10/tcp/4001");
}

TEST(AutonatMessage, MalformedMessagesAreErrors) {
  pb::Message no_peer;
  no_peer.set_type(pb::Message::DIAL);
  // Touching the submessage makes it present though empty, so the decoder gets past its check for
  // a dial and fails on the missing peer.
  no_peer.mutable_dial();
  // Copied from no_peer, so type and dial are in order and only the id can be at fault.
  pb::Message bad_id = no_peer;
  bad_id.mutable_dial()->mutable_peer()->set_id("not a multihash");
  pb::Message response_as_request;
  response_as_request.set_type(pb::Message::DIAL_RESPONSE);
  response_as_request.mutable_dialresponse()->set_status(pb::Message::OK);
  pb::Message no_status;
  no_status.set_type(pb::Message::DIAL_RESPONSE);
  no_status.mutable_dialresponse()->set_statustext("?");

  EXPECT_FALSE(decode_request(raw(no_peer)).ok());
  EXPECT_FALSE(decode_request(raw(bad_id)).ok());
  EXPECT_FALSE(decode_request(raw(response_as_request)).ok());
  EXPECT_FALSE(decode_request(to_bytes("\x0a\xff")).ok());
  EXPECT_FALSE(decode_response(raw(no_status)).ok());
  // A dial given to the response decoder, the reverse of response_as_request above.
  EXPECT_FALSE(decode_response(raw(no_peer)).ok());
  // A status this side does not know (as from a newer peer).
  Bytes unknown = raw(response_as_request);
  // The status is the last byte written, and 127 still fits one varint byte, so the lengths before
  // it stay right and only the value is unknown.
  unknown.back() = 0x7f;  // the status varint: 127
  EXPECT_FALSE(decode_response(unknown).ok());
}

}  // namespace message_test
}  // namespace kovra::p2p::autonat
