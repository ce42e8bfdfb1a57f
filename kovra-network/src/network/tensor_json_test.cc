/*
 * Exercises the JSON readers and writers of the tensor records, mostly with tables that pair a
 * text with the exact message it must produce. Each text goes through a streaming reader, and in
 * most tables also through a buffered copy that is converted afterwards, so that the two paths can
 * be held to the same verdict. The helpers fold success into the string "(ok)", which lets
 * accepted and rejected inputs share one table. Other tests write a record and read it back, check
 * field numbering, and check the path a body reader reports.
 */
#include "network/tensor_json.h"

#include <gtest/gtest.h>

namespace kovra::network {
namespace tensor_json_test {

// Reads with the gossip (byte) reader, as a payload is read.
template <class T>
std::string read_error(std::string_view text, bool (*reader)(json::JsonReader&, T&)) {
  // The reader keeps its error inside itself, so it has to outlive the call to `reader` for the
  // message to be fetched below.
  json::JsonReader r(text, false);
  T out{};
  // `finish` runs only after the record was read, so a failure in the record is reported as it
  // stands and is not replaced by a complaint about the rest of the text.
  if (reader(r, out) && r.finish()) return "(ok)";
  return r.error().message;
}

// A failed read is recorded without stopping the test, and the caller still gets `out`, which may
// then be default or partly filled. Later expectations on it can therefore fail as a consequence
// of the first one.
template <class T>
T read_ok(std::string_view text, bool (*reader)(json::JsonReader&, T&)) {
  json::JsonReader r(text, false);
  T out{};
  EXPECT_TRUE(reader(r, out) && r.finish()) << text << ": " << r.error().positioned_message();
  return out;
}

// The same text read through the buffered copy.
template <class T>
std::string buffered_error(std::string_view text, Result<T> (*reader)(const JsonContent&)) {
  json::JsonReader r(text, false);
  JsonContent c;
  // Two stages can fail here. Malformed JSON is caught while copying and gives the reader's
  // message; a wrong shape or type is caught while converting the copy. `finish` is not called, so
  // this helper does not check what follows the first value.
  if (!deserialize_json_content(r, text, c)) return r.error().message;
  auto v = reader(c);
  return v.ok() ? "(ok)" : v.error().message();
}

// Each record has a pair of readers: the plain one consumes a JsonReader, the `Buf` one an already
// copied value. Naming both lets a test run one table through the two paths.
constexpr auto kAct = read_forward_pass_activation_json;
constexpr auto kActBuf = read_forward_pass_activation_buffered;
constexpr auto kGrad = read_backward_pass_gradient_json;
constexpr auto kGradBuf = read_backward_pass_gradient_buffered;

// Holds the six members that are not optional and nothing else, so whatever else appears in the
// written form comes from the writer.
const std::string kMinimal =
    R"({"request_id":"r","step_id":"s","source_peer_id":"p","tensor_name":"t","shape":[3],"format":"quantized"})";

// An absent optional is written as null, not left out, and the keys follow the declaration order
// of the struct. Reading the output back must give an equal record, so null and a missing key mean
// the same to the reader.
TEST(TensorJsonTest, ActivationWrittenWithEveryKey) {
  auto a = read_ok<ForwardPassActivation>(kMinimal, kAct);
  std::string out;
  serialize_json(a, out);
  EXPECT_EQ(out,
            R"({"request_id":"r","step_id":"s","source_peer_id":"p","target_peer_id":null,)"
            R"("target_peer_pool":null,"tensor_name":"t","shape":[3],"format":"quantized","chunk":null,)"
            R"("blob_ref":null,"created_at_ms":null})");
  EXPECT_EQ(read_ok<ForwardPassActivation>(out, kAct), a);

  // An empty pool differs from no pool: it is written as [] and must come back as an engaged
  // optional, otherwise the comparison below fails.
  a.target_peer_pool = std::vector<std::string>{};
  std::string with_pool;
  serialize_json(a, with_pool);
  EXPECT_NE(with_pool.find(R"("target_peer_pool":[])"), std::string::npos);
  EXPECT_EQ(read_ok<ForwardPassActivation>(with_pool, kAct), a);
}

// Keys may come in any order, match case-sensitively, and are skipped when unknown: "Request_Id"
// neither fills nor duplicates request_id. Duplicates are judged by the key having been seen, so
// null given twice is still an error. When several fields are missing the earliest is named: the
// second case lacks request_id and format and reports request_id. The large numbers are the
// limits: 2^64-1 fits a dimension, 2^128-1 fits created_at_ms, and one more is out of range.
TEST(TensorJsonTest, ActivationObjectForm) {
  struct Case {
    std::string text;
    // Either "(ok)" or the full message without its position. For created_at_ms 1.5 the message
    // speaks of a separator because the number is taken as 1 and the point is then found where a
    // comma or brace is due.
    std::string error;
  } cases[] = {
      {R"({"format":"fp16","shape":[],"tensor_name":"t","source_peer_id":"p","step_id":"s","request_id":"r",)"
       R"("microbatch_id":{"a":[1,{}]},"Request_Id":1})",
       "(ok)"},
      {R"({"step_id":"s","source_peer_id":"p","tensor_name":"t","shape":[]})", "missing field `request_id`"},
      {R"({"request_id":"r","step_id":"s","source_peer_id":"p","tensor_name":"t","format":"fp16"})",
       "missing field `shape`"},
      {R"({"Request_Id":"r","step_id":"s","source_peer_id":"p","tensor_name":"t","shape":[],"format":"fp16"})",
       "missing field `request_id`"},
      {R"({"target_peer_id":null,"target_peer_id":null})", "duplicate field `target_peer_id`"},
      {R"({"shape":[1],"shape":[1]})", "duplicate field `shape`"},
      {R"({"request_id":"r","step_id":"s","source_peer_id":"p","tensor_name":"t","shape":[18446744073709551615],)"
       R"("format":"fp16","created_at_ms":340282366920938463463374607431768211455})",
       "(ok)"},
      {R"({"request_id":"r","step_id":"s","source_peer_id":"p","tensor_name":"t","shape":[],"format":"fp16",)"
       R"("created_at_ms":340282366920938463463374607431768211456})",
       "number out of range"},
      {R"({"request_id":"r","step_id":"s","source_peer_id":"p","tensor_name":"t","shape":[],"format":"fp16",)"
       R"("created_at_ms":-1})",
       "number out of range"},
      {R"({"request_id":"r","step_id":"s","source_peer_id":"p","tensor_name":"t","shape":[],"format":"fp16",)"
       R"("created_at_ms":1.5})",
       "expected `,` or `}`"},
      {R"({"shape":[-1]})", "invalid value: integer `-1`, expected u64"},
      {R"({"shape":[1.0]})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"shape":{}})", "invalid type: map, expected a sequence"},
      {R"({"request_id":null})", "invalid type: null, expected a string"},
      {R"({"format":"FP16"})", "unknown variant `FP16`, expected one of `fp16`, `fp32`, `bf16`, `quantized`"},
      {R"({"format":{"fp32":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"target_peer_pool":[1]})", "invalid type: integer `1`, expected a string"},
      {"5", "invalid type: integer `5`, expected struct ForwardPassActivation"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ForwardPassActivation>(c.text, kAct), c.error) << c.text;
  // The buffered path accepts and rejects the same values.
  for (const auto& c : cases) {
    // Empty input holds no value to copy, so it is checked on the streaming path alone.
    if (c.text.empty()) continue;
    // Only the verdicts are compared, because wording can differ: for {"fp32":1} the streaming
    // reader expects "unit" while the buffered one expects "unit variant".
    EXPECT_EQ(buffered_error<ForwardPassActivation>(c.text, kActBuf) == "(ok)", c.error == "(ok)") << c.text;
  }
}

// Elements are matched by position, and the length in the message is the index of the first one
// that could not be defaulted. With ["r","s","p",null] the pool at index 4 may be absent, but
// tensor_name at index 5 may not, so the message says 5 although four values were given.
// target_peer_id has no such default: three values stop at index 3, and it must be written as
// null.
TEST(TensorJsonTest, ActivationArrayForm) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"(["r","s","p",null,null,"t",[],"fp16"])", "(ok)"},
      {R"(["r","s","p",null,null,"t",[],"fp16",null,null,5])", "(ok)"},
      {R"(["r","s","p",null,null,"t",[]])", "invalid length 7, expected struct ForwardPassActivation with 11 elements"},
      {R"(["r","s","p",null])", "invalid length 5, expected struct ForwardPassActivation with 11 elements"},
      {R"(["r","s","p"])", "invalid length 3, expected struct ForwardPassActivation with 11 elements"},
      {R"(["r","s","p",null,null,"t",[],"fp16",null,null,5,6])", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ForwardPassActivation>(c.text, kAct), c.error) << c.text;
  auto a = read_ok<ForwardPassActivation>(R"(["r","s","p",null,null,"t",[],"fp16"])", kAct);
  // Both explicit nulls and elements cut off at the end must leave the optionals empty.
  EXPECT_FALSE(a.target_peer_id || a.target_peer_pool || a.chunk || a.blob_ref || a.created_at_ms);
}

// The gradient has no target_peer_pool, so that key is unknown here and its numbers are skipped,
// whereas the activation reader rejects them.
TEST(TensorJsonTest, GradientForms) {
  struct Case {
    std::string text;
    std::string error;
    // Kept apart from `error` for arrays that are too long: the streaming reader stops at the
    // thirteenth value and reports trailing characters, while the buffered copy already knows its
    // full count and reports 13.
    std::string buffered;
  } cases[] = {
      {R"(["r","s","m","p",null,"l","t",[],"fp16"])", "(ok)", "(ok)"},
      {R"(["r","s","m","p",null,"l","t",[]])", "invalid length 8, expected struct BackwardPassGradient with 12 elements",
       "invalid length 8, expected struct BackwardPassGradient with 12 elements"},
      {R"(["r","s","m","p",null,"l","t",[],"fp16",null,null,null,1])", "trailing characters",
       "invalid length 13, expected 12 elements in sequence"},
      {R"(["r","s","m","p",null,"l","t",[],"fp16",null,])", "trailing comma", "trailing comma"},
      {"{}", "missing field `request_id`", "missing field `request_id`"},
      {R"({"request_id":"r","step_id":"s","microbatch_id":"m","source_peer_id":"p","tensor_name":"t","shape":[],"format":"fp16"})",
       "missing field `layer_path`", "missing field `layer_path`"},
      {R"({"target_peer_pool":[1,2],"request_id":"r","step_id":"s","microbatch_id":"m","source_peer_id":"p",)"
       R"("layer_path":"l","tensor_name":"t","shape":[],"format":"fp16","chunk":null,"blob_ref":null})",
       "(ok)", "(ok)"},
      {"null", "invalid type: null, expected struct BackwardPassGradient",
       "invalid type: null, expected struct BackwardPassGradient"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<BackwardPassGradient>(c.text, kGrad), c.error) << c.text;
    EXPECT_EQ(buffered_error<BackwardPassGradient>(c.text, kGradBuf), c.buffered) << c.text;
  }
}

// In array form a chunk needs all five elements. Given [0,1,10,"wire1:"], the text lands in the
// checksum slot and the data at index 4 is missing, hence length 4. Index 9 of 1 chunk with size 0
// is accepted, since the reader does not compare fields with each other. 4294967296 is 2^32, one
// past what a u32 holds.
TEST(TensorJsonTest, ChunkAndBlobReferences) {
  struct Case {
    std::string text;
    std::string error;
  } chunks[] = {
      {R"([0,1,10,null,"wire1:"])", "(ok)"},
      {R"([0,1,10,"wire1:"])", "invalid length 4, expected struct TensorChunkRef with 5 elements"},
      {R"({"chunk_index":0,"byte_size":1})", "missing field `total_chunks`"},
      {R"({"chunk_index":0,"chunk_index":0})", "duplicate field `chunk_index`"},
      {R"({"chunk_index":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"byte_size":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"chunk_index":9,"total_chunks":1,"byte_size":0,"data":"","x":{"y":[]}})", "(ok)"},
      {"true", "invalid type: boolean `true`, expected struct TensorChunkRef"},
  };
  for (const auto& c : chunks) {
    EXPECT_EQ(read_error<TensorChunkRef>(c.text, read_tensor_chunk_ref_json), c.error) << c.text;
    EXPECT_EQ(buffered_error<TensorChunkRef>(c.text, read_tensor_chunk_ref_buffered), c.error) << c.text;
  }
  // A blob array may end before expires_at_ms but not before the checksum: ["u",5] fails with
  // length 2, while the object form may omit both.
  Case blobs[] = {
      {R"(["u",5,null])", "(ok)"},
      {R"(["u",5])", "invalid length 2, expected struct TensorBlobRef with 4 elements"},
      {R"({"uri":"u","byte_size":5,"expires_at_ms":18446744073709551616})", "(ok)"},
      {R"({"byte_size":5})", "missing field `uri`"},
  };
  for (const auto& c : blobs) {
    EXPECT_EQ(read_error<TensorBlobRef>(c.text, read_tensor_blob_ref_json), c.error) << c.text;
    EXPECT_EQ(buffered_error<TensorBlobRef>(c.text, read_tensor_blob_ref_buffered), c.error) << c.text;
  }
  auto blob = read_ok<TensorBlobRef>(R"({"uri": "u", "byte_size": 5})", read_tensor_blob_ref_json);
  std::string out;
  serialize_json(blob, out);
  EXPECT_EQ(out, R"({"uri":"u","byte_size":5,"checksum_blake3":null,"expires_at_ms":null})");
  auto chunk = read_ok<TensorChunkRef>(R"({"chunk_index":0,"total_chunks":1,"byte_size":2,"data":"x"})",
                                       read_tensor_chunk_ref_json);
  // The string is reused, so the blob text has to go before the chunk is compared.
  out.clear();
  serialize_json(chunk, out);
  EXPECT_EQ(out, R"({"chunk_index":0,"total_chunks":1,"byte_size":2,"checksum_blake3":null,"data":"x"})");
  auto big = read_ok<TensorBlobRef>(R"(["u",5,null,18446744073709551616])", read_tensor_blob_ref_json);
  // 18446744073709551616 is 2^64, one past the 64-bit range, so a reader that narrowed the expiry
  // would fail here.
  EXPECT_EQ(big.expires_at_ms, u128{1} << 64);
}

// An element type may be a bare string or an object whose single key is the name and whose value
// is null. Names are case-sensitive, and an object with no key or two keys is rejected.
TEST(TensorJsonTest, ElementTypeForms) {
  EXPECT_EQ(read_ok<TensorDtype>(R"("bf16")", read_tensor_dtype), TensorDtype::Bf16);
  EXPECT_EQ(read_ok<TensorDtype>(R"({"quantized": null})", read_tensor_dtype), TensorDtype::Quantized);
  EXPECT_EQ(read_error<TensorDtype>(R"("Fp16")", read_tensor_dtype),
            "unknown variant `Fp16`, expected one of `fp16`, `fp32`, `bf16`, `quantized`");
  EXPECT_NE(read_error<TensorDtype>(R"({"fp16": 0})", read_tensor_dtype), "(ok)");
  EXPECT_NE(read_error<TensorDtype>(R"({"fp16": null, "fp32": null})", read_tensor_dtype), "(ok)");
  EXPECT_NE(read_error<TensorDtype>("{}", read_tensor_dtype), "(ok)");
  EXPECT_NE(read_error<TensorDtype>("1", read_tensor_dtype), "(ok)");
  // This reader takes the string form alone, so the object accepted by `read_tensor_dtype` is an
  // error for it.
  EXPECT_NE(read_error<TensorDtype>(R"({"fp16":null})", read_tensor_dtype_json), "(ok)");

  // On the buffered path an empty object passes for the null value, as {"fp32":{}} shows, but a
  // number does not.
  struct Case {
    std::string text;
    std::string error;
  } buffered[] = {
      {R"("fp32")", "(ok)"},
      {R"({"fp32":null})", "(ok)"},
      {R"({"fp32":{}})", "(ok)"},
      {R"({"fp32":1})", "invalid type: integer `1`, expected unit variant"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"fp16":null,"fp32":null})", "invalid value: map, expected map with a single key"},
      {"[1]", "invalid type: sequence, expected string or map"},
      {R"({"FP32":null})", "unknown variant `FP32`, expected one of `fp16`, `fp32`, `bf16`, `quantized`"},
  };
  for (const auto& c : buffered) EXPECT_EQ(buffered_error<TensorDtype>(c.text, read_tensor_dtype_buffered), c.error);

  // The caller owns the braces: the entry writer adds a comma before its key unless told it is
  // first, and it leaves the object open, so the expected text has no closing brace.
  std::string out = "{";
  write_tensor_dtype_entry(out, true, "format", TensorDtype::Fp16);
  write_tensor_dtype_entry(out, false, "other", TensorDtype::Quantized);
  EXPECT_EQ(out, R"({"format":"fp16","other":"quantized")");
}

// A field's id is its zero-based declaration position, which is why "shape" is 6 in the activation
// but 7 in the gradient. Unknown keys give no value for the two passes, whereas chunk and blob
// return one past their last id, 5 and 4.
TEST(TensorJsonTest, FieldMatchers) {
  EXPECT_EQ(forward_activation_field_id("created_at_ms"), 10u);
  EXPECT_EQ(forward_activation_field_id("microbatch_id"), std::nullopt);
  EXPECT_EQ(backward_gradient_field_id("microbatch_id"), 2u);
  EXPECT_EQ(backward_gradient_field_id("Request_Id"), std::nullopt);
  const uint8_t key[] = {'s', 'h', 'a', 'p', 'e'};
  EXPECT_EQ(forward_activation_field_id_bytes(key), 6u);
  EXPECT_EQ(backward_gradient_field_id_bytes(key), 7u);
  EXPECT_EQ(tensor_chunk_ref_field_id_json("data"), 4u);
  EXPECT_EQ(tensor_chunk_ref_field_id_json("uri"), 5u);
  EXPECT_EQ(tensor_blob_ref_field_id_json("expires_at_ms"), 3u);
  EXPECT_EQ(tensor_blob_ref_field_id_json("data"), 4u);
}

// A pipeline-forward body reads its packet through the codec; the body
// reader's path names the failing member.
TEST(TensorJsonTest, BodyReaderReportsThePath) {
  auto r = json::read_json_body<ForwardPassActivation>(
      R"({"request_id":"r","step_id":"s","source_peer_id":"p","tensor_name":"t","shape":[1,-2],"format":"fp16"})");
  ASSERT_FALSE(r.ok());
  // The index is zero-based, so -2, the second dimension, is shape[1]. The path is kept apart from
  // the message, whose text matches the plain readers' wording.
  EXPECT_EQ(r.error().path_text(), "shape[1]");
  EXPECT_EQ(r.error().message, "invalid value: integer `-2`, expected u64");
}

}  // namespace tensor_json_test
}  // namespace kovra::network
