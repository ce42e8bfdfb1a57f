/*
 * Pins how the browser layer and pipeline records are read from JSON bodies and written back, down
 * to the exact error texts. Bodies go through the body reader in both object and array form.
 * Expectations built on body_error include the member path and the position, while those on
 * body_message hold the bare message. Output is checked in two forms: to_json_value sorts the
 * keys, and write_json_compact keeps the declaration order.
 */
#include "wire/browser_layer.h"

#include <gtest/gtest.h>

#include <limits>

#include "wire/pipeline.h"
#include "wire/test_support.h"

namespace kovra::wire {
namespace browser_layer_test {

using testing::body_error;
using testing::body_message;

TEST(BrowserLayer, RegisterBodies) {
  auto r = json::read_json_body<BrowserLayerRegisterRequest>(
      R"({"layer_start": 0, "layer_end": 3, "profile": {"supports_webgpu": true}})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->model_id || r->profile.webgpu_vendor || r->profile.max_buffer_size_mb);
  // The same record as an array: null for model_id, the two layers, then the profile with its five
  // places filled.
  EXPECT_EQ(body_error<BrowserLayerRegisterRequest>(R"([null, 0, 3, [true, null, null, null, null]])"), "<ok>");
  // Column 48 is the closing brace of the empty profile, the point at which the reader knows that
  // the key will not come.
  EXPECT_EQ(body_error<BrowserLayerRegisterRequest>(R"({"layer_start": 0, "layer_end": 3, "profile": {}})"),
            "profile: missing field `supports_webgpu` at line 1 column 48");
  EXPECT_EQ(body_message<BrowserLayerRegisterRequest>(R"({"layer_end": 3})"), "missing field `layer_start`");
  for (const char* bad : {"4294967296", "-1", "1.5"}) {
    EXPECT_NE(body_error<BrowserLayerRegisterRequest>(std::string(R"({"layer_start": )") + bad + "}"), "<ok>");
  }
  EXPECT_EQ(body_error<BrowserLayerRegisterRequest>(
                R"({"layer_start": 0, "layer_end": 3, "profile": {"supports_webgpu": false, "max_buffer_size_mb": null}})"),
            "<ok>");
  // Leaving out trailing optional members is allowed in an object but not in the profile's array
  // form. Two of five places are filled, so the length error names 2, at the closing bracket in
  // column 58.
  EXPECT_EQ(body_error<BrowserLayerRegisterRequest>(R"({"layer_start": 0, "layer_end": 3, "profile": [true, null]})"),
            "profile: invalid length 2, expected struct BrowserLayerProfile with 5 elements at line 1 column 58");
}

TEST(BrowserLayer, ResultSubmit) {
  // Covers the edges that must pass: the largest dtype, an empty shape, empty texts and an unknown
  // key with a nested value, which is skipped.
  const std::string full =
      R"({"session_id":"s","work_id":"w","request_id":"r","step_id":"t","source_peer_id":"p","tensor_name":"n","dtype":255,"shape":[],"nonce_hex":"","obfuscated_tensor_hex":"","trace":{"a":[1]}})";
  EXPECT_EQ(body_error<BrowserLayerResultSubmit>(full), "<ok>");
  std::string d256 = full;
  // The edits below rely on find hitting the first match, so "255" and "[]" must not appear
  // earlier in the body than dtype and shape.
  d256.replace(d256.find("255"), 3, "256");
  EXPECT_EQ(body_message<BrowserLayerResultSubmit>(d256), "invalid value: integer `256`, expected u8");
  std::string shape = full;
  shape.replace(shape.find("[]"), 2, "[2, -1]");
  EXPECT_EQ(body_message<BrowserLayerResultSubmit>(shape), "invalid value: integer `-1`, expected u32");
  // Four fields are missing here, and the error names the first of them in schema order.
  EXPECT_EQ(body_message<BrowserLayerResultSubmit>(R"({"session_id":"s","work_id":"w","request_id":"r","step_id":"t","source_peer_id":"p","tensor_name":"n"})"),
            "missing field `dtype`");
}

struct StubPacket {
  std::string request_id;
};
constexpr auto json_schema(json::Tag<StubPacket>) {
  // The record name given to the schema is what error texts print, so the stub shows up as "struct
  // ForwardPassActivation" and not under its C++ name.
  return json::record<StubPacket>("ForwardPassActivation", json::field("request_id", &StubPacket::request_id));
}

TEST(Pipeline, ForwardRequestAndRaceResult) {
  using Request = BasicPipelineForwardRequest<StubPacket>;
  // model_id is optional and is passed over, so current_layer is the first field reported as
  // missing.
  EXPECT_EQ(body_message<Request>("{}"), "missing field `current_layer`");
  EXPECT_EQ(body_error<Request>(R"({"current_layer": 1, "packet": 5})"),
            "packet: invalid type: integer `5`, expected struct ForwardPassActivation at line 1 column 32");
  // The second packet has a value of the wrong type, yet the error is about the duplicate: the
  // repeated key is refused before its value is judged.
  EXPECT_EQ(body_message<Request>(R"({"current_layer": 1, "packet": {"request_id": "r"}, "packet": 1})"),
            "duplicate field `packet`");

  // JSON has no infinity, so an infinite latency_ms is written as null.
  RaceResult r{{"req", "step"}, "peer", 10, std::numeric_limits<double>::infinity()};
  EXPECT_EQ(json::to_json_value(r)->to_compact(),
            R"({"accepted_at_ms":10,"key":{"request_id":"req","step_id":"step"},"latency_ms":null,"winner_peer_id":"peer"})");
}

// The node's own body: the packet is a real activation read by its body
// reader, so failures deep inside it name the member path of the body.
TEST(Pipeline, ForwardRequestWithActivation) {
  const std::string packet =
      R"({"request_id":"r","step_id":"s","source_peer_id":"p","tensor_name":"t","shape":[2,3],"format":"bf16"})";
  auto ok = json::read_json_body<PipelineForwardRequest>(R"({"current_layer": 4, "packet": )" + packet + "}");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_FALSE(ok->model_id);
  EXPECT_EQ(ok->current_layer, 4u);
  EXPECT_EQ(ok->packet.request_id, "r");
  EXPECT_EQ(ok->packet.shape, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(ok->packet.format, network::TensorDtype::Bf16);
  EXPECT_FALSE(ok->packet.target_peer_id || ok->packet.chunk || ok->packet.created_at_ms);

  // The packet array stops after format, the eighth of eleven places, and the three optional
  // members behind it stay empty. The empty array in the fifth place must give a target_peer_pool
  // that is set but holds nothing, which differs from null.
  auto arr = json::read_json_body<PipelineForwardRequest>(
      R"(["m", 0, ["r","s","p",null,[],"t",[],"fp32"]])");
  ASSERT_TRUE(arr.ok()) << arr.error().text();
  EXPECT_EQ(arr->model_id, "m");
  ASSERT_TRUE(arr->packet.target_peer_pool);
  EXPECT_TRUE(arr->packet.target_peer_pool->empty());

  // Errors inside the packet carry a path from the body's root, such as packet.shape[1]. The array
  // of four elements reports length 5 because the fifth place, target_peer_pool, may be absent,
  // and the sixth, tensor_name, is the first required one not found. With the packet ahead of
  // current_layer, the packet's own missing field is reported first, as soon as its closing brace
  // is read.
  const testing::Case cases[] = {
      {R"({"current_layer": 1, "packet": {"request_id":"r","step_id":"s","source_peer_id":"p","tensor_name":"t","shape":[1,-2],"format":"fp16"}})",
       "packet.shape[1]: invalid value: integer `-2`, expected u64 at line 1 column 115"},
      {R"({"current_layer": 1, "packet": {"request_id":"r","step_id":"s","source_peer_id":"p","tensor_name":"t","shape":[],"format":"fp64"}})",
       "packet.format: unknown variant `fp64`, expected one of `fp16`, `fp32`, `bf16`, `quantized` at line 1 column 128"},
      {R"({"current_layer": 1, "packet": {"step_id":"s"}})",
       "packet: missing field `request_id` at line 1 column 46"},
      {R"({"current_layer": 1, "packet": ["r","s","p",null]})",
       "packet: invalid length 5, expected struct ForwardPassActivation with 11 elements at line 1 column 49"},
      {R"({"current_layer": 1, "packet": null})",
       "packet: invalid type: null, expected struct ForwardPassActivation at line 1 column 35"},
      {R"({"packet": {}, "current_layer": 1})", "packet: missing field `request_id` at line 1 column 13"},
      {R"({"model_id": "m"})", "missing field `current_layer` at line 1 column 17"},
      {R"([null, 1])", "invalid length 2, expected struct PipelineForwardRequest with 3 elements at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_error<PipelineForwardRequest>(c.input), c.expected) << c.input;

  // The node writes the request back out (logs, the channel's item) with
  // every activation key present.
  PipelineForwardRequest req;
  req.model_id = "m";
  req.current_layer = 2;
  req.packet.request_id = "r";
  // The keys follow the declaration order, and empty optional members are written as null instead
  // of being dropped. The untouched format comes out as fp16, the default.
  EXPECT_EQ(json::write_json_compact(req),
            R"({"model_id":"m","current_layer":2,"packet":{"request_id":"r","step_id":"","source_peer_id":"",)"
            R"("target_peer_id":null,"target_peer_pool":null,"tensor_name":"","shape":[],"format":"fp16",)"
            R"("chunk":null,"blob_ref":null,"created_at_ms":null}})");
}

// The records are initialised by position, so these tests also fail if members of the same type
// change places. The distinct one-letter values make such a swap visible in the output.
TEST(AnswerRecords, SortedValueForms) {
  BrowserLayerRegisterResponse resp{true, "s", "m", 0, 3, 99, "k"};
  EXPECT_EQ(json::to_json_value(resp)->to_compact(),
            R"({"expires_at_ms":99,"layer_end":3,"layer_start":0,"model_id":"m","obfuscation_key_hex":"k","ok":true,"session_id":"s"})");
  BrowserLayerWorkItem item{"w", "s", "r", "t", "p", "n", 1, {2, 3}, "aa", "bb", 5};
  EXPECT_EQ(json::to_json_value(item)->to_compact(),
            R"({"created_at_ms":5,"dtype":1,"nonce_hex":"aa","obfuscated_tensor_hex":"bb","request_id":"r","session_id":"s","shape":[2,3],"source_peer_id":"p","step_id":"t","tensor_name":"n","work_id":"w"})");
  PowChallenge c{"ab", 20, 1, 2, false};
  EXPECT_EQ(json::to_json_value(c)->to_compact(),
            R"({"accepts_captcha_bypass":false,"challenge_bytes_hex":"ab","difficulty":20,"expires_at_ms":2,"issued_at_ms":1})");
}

}  // namespace browser_layer_test
}  // namespace kovra::wire
