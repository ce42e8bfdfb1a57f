/*
 * Checks the JSON text of training gossip packets in both directions: the bytes the writer
 * produces, and what the reader accepts or refuses. The sample builders supply one packet of each
 * kind, and error_of turns a read into a comparable string. Many cases run a payload twice, once
 * after its tag, where it is decoded directly, and once before it, where it is buffered first.
 * Both paths must give equal records for valid packets, but the tests also pin the places where
 * their errors or accepted forms differ.
 */
#include "network/training_packet.h"

#include <gtest/gtest.h>

#include "network/tensor_json.h"

namespace kovra::network {
namespace training_packet_test {

// The node's own packet, as the writer must produce it byte for byte.
constexpr std::string_view kForwardPacket =
    R"({"packet_type":"forward_pass","payload":{"request_id":"r","step_id":"s","source_peer_id":"p",)"
    R"("target_peer_id":null,"target_peer_pool":null,"tensor_name":"t","shape":[1,4],"format":"fp16",)"
    R"("chunk":{"chunk_index":0,"total_chunks":1,"byte_size":8,"checksum_blake3":null,"data":"d"},)"
    R"("blob_ref":null,"created_at_ms":null}})";

// Leaves the optional fields and format unset, so the expected text also fixes the defaults:
// absent values are written as null rather than left out, and the format comes out as fp16.
ForwardPassActivation sample_activation() {
  ForwardPassActivation a;
  a.request_id = "r";
  a.step_id = "s";
  a.source_peer_id = "p";
  a.tensor_name = "t";
  a.shape = {1, 4};
  a.chunk = TensorChunkRef{0, 1, 8, std::nullopt, "d"};
  return a;
}

// Takes the opposite choices from the forward sample: a blob instead of a chunk, an empty shape,
// and integers beyond 64 bits. (1 << 64) + 7 must print as 18446744073709551623, and ~u128{0} as
// the full 39-digit maximum, so a reader that went through uint64_t or double would fail the
// comparison.
BackwardPassGradient sample_gradient() {
  BackwardPassGradient g;
  g.request_id = "r";
  g.step_id = "s";
  g.microbatch_id = "m";
  g.source_peer_id = "p";
  g.target_peer_id = "q";
  g.layer_path = "layers.3";
  g.tensor_name = "grad";
  g.shape = {};
  g.format = TensorDtype::Bf16;
  g.blob_ref = TensorBlobRef{"blob://x", 5, "abc", (u128{1} << 64) + 7};
  g.created_at_ms = ~u128{0};
  return g;
}

// Gives the bare message without its position, so cases can be compared without counting columns;
// a successful read becomes "(ok)".
std::string error_of(std::string_view text) {
  auto r = read_training_packet_json(text);
  return r.ok() ? "(ok)" : r.error().message;
}

// Compares the exact text first and then reads it back, so a mistake shared by writer and reader
// cannot hide behind a clean round trip.
TEST(TrainingPacketTest, WriterMatchesTheWireForm) {
  std::string out;
  serialize_json(TrainingGossipPacket{sample_activation()}, out);
  EXPECT_EQ(out, kForwardPacket);
  auto back = read_training_packet_json(out);
  ASSERT_TRUE(back.ok()) << back.error().positioned_message();
  EXPECT_EQ(back.value(), TrainingGossipPacket{sample_activation()});

  std::string g;
  serialize_json(TrainingGossipPacket{sample_gradient()}, g);
  EXPECT_EQ(g,
            R"({"packet_type":"backward_pass","payload":{"request_id":"r","step_id":"s","microbatch_id":"m",)"
            R"("source_peer_id":"p","target_peer_id":"q","layer_path":"layers.3","tensor_name":"grad",)"
            R"("shape":[],"format":"bf16","chunk":null,"blob_ref":{"uri":"blob://x","byte_size":5,)"
            R"("checksum_blake3":"abc","expires_at_ms":18446744073709551623},)"
            R"("created_at_ms":340282366920938463463374607431768211455}})");
  auto gb = read_training_packet_json(g);
  ASSERT_TRUE(gb.ok()) << gb.error().positioned_message();
  EXPECT_EQ(gb.value(), TrainingGossipPacket{sample_gradient()});
}

// The payload before its tag goes through the buffered copy and must give
// the same record, big integers included.
TEST(TrainingPacketTest, PayloadBeforeTagDecodesTheSame) {
  // Both kinds are needed, because the buffered payload must be decoded as the record its later
  // tag names.
  for (const auto& packet : {TrainingGossipPacket{sample_activation()}, TrainingGossipPacket{sample_gradient()}}) {
    std::string payload;
    std::visit([&](const auto& r) { serialize_json(r, payload); }, packet.pass);
    std::string tag = packet.is_forward() ? "\"forward_pass\"" : "\"backward_pass\"";
    // Unknown members of several shapes stand before, between and after the two real ones; they
    // must be skipped without disturbing the stored payload.
    std::string reversed = R"({"x":[{"y":1}], "payload": )" + payload + R"(, "z":null, "packet_type": )" + tag +
                           R"(, "w": "after"})";
    auto r = read_training_packet_json(reversed);
    ASSERT_TRUE(r.ok()) << r.error().positioned_message();
    EXPECT_EQ(r.value(), packet);
    // The array form has a fixed order, tag first, and the trailing spaces and newline check that
    // white space after the packet is allowed.
    std::string arr = "[" + tag + "," + payload + "]  \n";
    auto a = read_training_packet_json(arr);
    ASSERT_TRUE(a.ok()) << a.error().positioned_message();
    EXPECT_EQ(a.value(), packet);
  }
}

// Fixes which error wins when several could apply. An empty object, for instance, lacks both
// members but reports the tag, and a repeated member is refused even when its value is the same as
// before.
TEST(TrainingPacketTest, PacketLevelErrors) {
  // Holds just the fields a forward payload cannot do without, so an error in a case using it
  // comes from the packet level.
  const std::string p = R"({"request_id":"r","step_id":"s","source_peer_id":"p","tensor_name":"t","shape":[],"format":"fp32"})";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{}", "missing field `packet_type`"},
      {R"({"packet_type":"forward_pass"})", "missing field `payload`"},
      {R"({"payload":)" + p + "}", "missing field `packet_type`"},
      {R"({"packet_type":"forward_pass","packet_type":"forward_pass","payload":)" + p + "}",
       "duplicate field `packet_type`"},
      {R"({"payload":)" + p + R"(,"payload":)" + p + "}", "duplicate field `payload`"},
      {R"({"packet_type":"forward_pass","payload":)" + p + R"(,"packet_type":"forward_pass"})",
       "duplicate field `packet_type`"},
      {R"({"packet_type":"Forward_pass","payload":)" + p + "}",
       "unknown variant `Forward_pass`, expected `forward_pass` or `backward_pass`"},
      {R"({"packet_type":5,"payload":)" + p + "}", "expected value"},
      {R"({"packet_type":)", "EOF while parsing a value"},
      {R"(["forward_pass"])", "invalid length 1, expected adjacently tagged enum TrainingGossipPacket"},
      {"[]", "invalid length 0, expected adjacently tagged enum TrainingGossipPacket"},
      {R"([{"backward_pass":null},{}])", "invalid type: map, expected variant identifier"},
      {R"(["forward_pass",)" + p + ",1]", "trailing characters"},
      {R"(["forward_pass",)" + p + ",]", "trailing comma"},
      {R"("forward_pass")", R"(invalid type: string "forward_pass", expected adjacently tagged enum TrainingGossipPacket)"},
      {"12", "invalid type: integer `12`, expected adjacently tagged enum TrainingGossipPacket"},
      {"", "EOF while parsing a value"},
      {R"(["forward_pass",)" + p + "] x", "trailing characters"},
      // A malformed payload before an unknown tag: the syntax error wins.
      {R"({"payload":{"a":tru},"packet_type":"nope"})", "expected ident"},
      {R"({"payload":{},"packet_type":"nope"})",
       "unknown variant `nope`, expected `forward_pass` or `backward_pass`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;

  // The tag as a one-member object is accepted in the object form.
  const std::string g = R"({"request_id":"r","step_id":"s","microbatch_id":"m","source_peer_id":"p",)"
                        R"("layer_path":"l","tensor_name":"t","shape":[],"format":"fp32"})";
  // The same one-member object is refused as the first element of the array form, as the "expected
  // variant identifier" case above shows.
  auto r = read_training_packet_json(R"({"packet_type":{"backward_pass":null},"payload":)" + g + "}");
  ASSERT_TRUE(r.ok()) << r.error().positioned_message();
  EXPECT_FALSE(r->is_forward());
}

// Builds exactly `depth` levels of arrays, the innermost one empty: nested(2) is [[]].
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(TrainingPacketTest, DepthLimitCoversSkippedAndBufferedValues) {
  // Here the deep value sits inside the payload under a key the record does not know, so it is
  // reached by way of the payload, not the packet.
  const std::string p = R"({"request_id":"r","step_id":"s","source_peer_id":"p","tensor_name":"t",)"
                        R"("shape":[],"format":"fp32","deep":)" + nested(200) + "}";
  // A value skipped under an unknown key counts against the limit too.
  EXPECT_EQ(error_of(R"({"deep":)" + nested(200) + R"(,"packet_type":"forward_pass","payload":)" + p + "}"),
            "recursion limit exceeded");
  // With the payload first, the limit must already hold while the value is being buffered, before
  // the tag is known.
  EXPECT_EQ(error_of(R"({"payload":)" + p + R"(,"packet_type":"forward_pass"})"), "recursion limit exceeded");
  // 127 levels in all pass, 128 fail: packet 1 + payload 1 + 125 buffered.
  auto at = [&](int inner) {
    // `inner` counts the array levels alone; the packet object and the payload object add two
    // more.
    return R"({"payload":{"deep":)" + nested(inner) +
           R"(,"request_id":"r","step_id":"s","source_peer_id":"p","tensor_name":"t","shape":[],"format":"fp32"},"packet_type":"forward_pass"})";
  };
  // 1 + 1 + 125 = 127 levels, the deepest that is accepted; the next line adds one level and must
  // fail.
  EXPECT_EQ(error_of(at(125)), "(ok)");
  EXPECT_EQ(error_of(at(126)), "recursion limit exceeded");
}

// Array payloads list the fields by position. The buffered path knows the whole element count, so
// it reports 12 for a list that is one too long, while the direct path takes its eleven elements
// and then trips over the extra one.
TEST(TrainingPacketTest, BufferedAndDirectArrayPayloads) {
  const std::string twelve = R"(["r","s","p",null,null,"t",[1],"fp16",null,null,null,1])";
  EXPECT_EQ(error_of(R"({"payload":)" + twelve + R"(,"packet_type":"forward_pass"})"),
            "invalid length 12, expected 11 elements in sequence");
  EXPECT_EQ(error_of(R"({"packet_type":"forward_pass","payload":)" + twelve + "}"), "trailing characters");

  // The error says 5 although four elements are given: the absent fifth, target_peer_pool, is
  // optional, so the first required element missing is tensor_name at index 5.
  const std::string four = R"(["r","s","p",null])";
  EXPECT_EQ(error_of(R"({"payload":)" + four + R"(,"packet_type":"forward_pass"})"),
            "invalid length 5, expected struct ForwardPassActivation with 11 elements");
  EXPECT_EQ(error_of(R"({"packet_type":"forward_pass","payload":)" + four + "}"),
            "invalid length 5, expected struct ForwardPassActivation with 11 elements");

  // Stops after the format, so the last three optional elements are left out, and writes the
  // format as a one-member object.
  const std::string eight = R"(["r","s","p","q",["q"],"t",[1,2],{"fp32":null}])";
  for (std::string text : {R"({"payload":)" + eight + R"(,"packet_type":"forward_pass"})",
                           R"({"packet_type":"forward_pass","payload":)" + eight + "}"}) {
    auto r = read_training_packet_json(text);
    ASSERT_TRUE(r.ok()) << r.error().positioned_message();
    const auto& a = std::get<ForwardPassActivation>(r->pass);
    EXPECT_EQ(a.format, TensorDtype::Fp32);
    EXPECT_EQ(a.target_peer_pool, std::vector<std::string>{"q"});
    EXPECT_FALSE(a.chunk || a.blob_ref || a.created_at_ms);
  }
  // The buffered element type also takes an empty object as the unit value.
  const std::string empty_unit = R"(["r","s","p",null,null,"t",[],{"fp32":{}}])";
  EXPECT_EQ(error_of(R"({"payload":)" + empty_unit + R"(,"packet_type":"forward_pass"})"), "(ok)");
  // Compares against "(ok)" alone, so the direct path must refuse the empty object but its wording
  // is not fixed here.
  EXPECT_NE(error_of(R"({"packet_type":"forward_pass","payload":)" + empty_unit + "}"), "(ok)");
}

TEST(TrainingPacketTest, BufferedErrorsAreReportedAfterTheTag) {
  auto r = read_training_packet_json("{\"payload\":{},\n\"packet_type\":\"forward_pass\" }");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().positioned_message(), "missing field `request_id` at line 2 column 28");
}

// Covers the backward record on its own serializer, with the 128-bit fields passing through the
// buffer.
TEST(TrainingPacketTest, BackwardPacketOnEitherPath) {
  std::string g;
  serialize_json(sample_gradient(), g);
  auto r = read_training_packet_json(R"({"payload":)" + g + R"(,"packet_type":"backward_pass"})");
  ASSERT_TRUE(r.ok()) << r.error().positioned_message();
  EXPECT_EQ(std::get<BackwardPassGradient>(r->pass), sample_gradient());
}

}  // namespace training_packet_test
}  // namespace kovra::network
