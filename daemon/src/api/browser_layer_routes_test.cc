// Browser layer hosting over loopback: a browser played by the test
// registers, polls for work and submits results; the forward-result
// channel's receiving end is held by the test in place of the event loop.
// The keystream is computed here from its definition (OpenSSL's SHA-256),
// not with the node's code.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cctype>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "api/loop_channels_test_support.h"
#include "api/http/test_client.h"
#include "core/clock.h"
#include "core/hex.h"
#include "network/tensor_wire.h"
#include "codec/json/record.h"
#include "codec/json/value_reader.h"

namespace kovra::api {
namespace browser_layer_routes_test {

using http::bhttp::status;
using http::bhttp::verb;
using http::testing::fetch;

// data XOR the blocks SHA-256(key || nonce || n as u32 little-endian).
std::vector<uint8_t> keystream_xor(const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce,
                                   std::vector<uint8_t> data) {
  // Each round covers one 32-byte digest. For 70 bytes, at takes 0, 32 and 64, so blocks 0, 1 and
  // 2 are used and the last one supplies only 6 bytes.
  for (size_t at = 0; at < data.size(); at += 32) {
    std::vector<uint8_t> block_input = key;
    block_input.insert(block_input.end(), nonce.begin(), nonce.end());
    const uint32_t n = static_cast<uint32_t>(at / 32);
    // Shifting the bytes out one by one fixes the order whatever the host's own: block 258 gives
    // 02 01 00 00.
    for (int i = 0; i < 4; ++i) block_input.push_back(static_cast<uint8_t>(n >> (8 * i)));
    uint8_t block[32];
    SHA256(block_input.data(), block_input.size(), block);
    for (size_t i = 0; i < 32 && at + i < data.size(); ++i) data[at + i] ^= block[i];
  }
  return data;
}

json::JsonValue parse(const std::string& text) { return json::read_json_bytes<json::JsonValue>(text).value(); }

// A bare member without the outer braces, made to be spliced into a request body.
const char kWebGpu[] = R"("profile":{"supports_webgpu":true,"webgpu_vendor":"test"})";
const char kInvalidSession[] = R"({"detail":"invalid session_id","ok":false})";

// Both values differ from the defaults, so a reply that shows them must have taken them from this
// node's state.
AppStateInputs node_inputs() {
  AppStateInputs in;
  in.model_id = "node-model";
  in.topology.kovra_peer_id = "12D3KooWLocalNode";
  return in;
}

// Plays the browser over HTTP and also reaches the server's own state through state_, so a test
// can queue work or move an expiry between two requests.
class BrowserLayerTest : public testing::LoopChannelsRouterTest {
 protected:
  BrowserLayerTest() : LoopChannelsRouterTest("browser_layer_reputation.json", node_inputs()) {}

  // Expects status 200 even for refusals, because these routes report them in the body. Requests
  // that fail to parse go through fetch() directly instead.
  std::string post(const std::string& path, const std::string& body) {
    auto reply = fetch(port(), verb::post, path, body);
    EXPECT_EQ(reply.result(), status::ok) << body;
    return reply.body();
  }
  std::string work(const std::string& session) {
    auto reply = fetch(port(), verb::get, "/browser-layer/work?session_id=" + session);
    EXPECT_EQ(reply.result(), status::ok);
    return reply.body();
  }
  // Registers and returns the reply as a value.
  json::JsonValue register_session(const std::string& extra = "") {
    // extra is pasted in front of the other members, so it is either empty or ends with a comma,
    // as in "model_id":null, with its comma.
    return parse(post("/browser-layer/register", "{" + extra + R"("layer_start":2,"layer_end":5,)" + kWebGpu + "}"));
  }
  u128 expiry_of(const std::string& session) {
    // try_lock() suffices between requests, since the handlers let go of the map before they
    // reply. The at() throws when the session is gone, so callers must know that it exists.
    return state_.browser_sessions->try_lock().value()->at(session).expires_at_ms;
  }
  // Moves the expiry by hand, which spares the tests the real 300 s lifetime.
  void set_expiry(const std::string& session, u128 at) {
    state_.browser_sessions->try_lock().value()->at(session).expires_at_ms = at;
  }
  // Puts an item straight into the queue, in the place of the event loop. Apart from the two ids
  // the fields are constant, so that a test can compare the whole JSON reply.
  void queue_item(const std::string& session, const std::string& work_id) {
    wire::BrowserLayerWorkItem item;
    item.work_id = work_id;
    item.session_id = session;
    item.request_id = "req";
    item.step_id = "step";
    item.source_peer_id = "12D3KooWSender";
    item.tensor_name = "t";
    item.dtype = 1;
    item.shape = {2};
    item.nonce_hex = std::string(24, '0');
    item.obfuscated_tensor_hex = "abcd";
    item.created_at_ms = 7;
    state_.browser_work_queue->try_lock().value()->push_back(item);
  }
  // Pastes its arguments in unescaped. Malformed hex therefore reaches the route as it is, and
  // shape is given as JSON text.
  std::string submit_body(const std::string& session, const std::string& nonce_hex, const std::string& tensor_hex,
                          const std::string& name = "out", const std::string& shape = "[2,3]", int dtype = 1) {
    return R"({"session_id":")" + session + R"(","work_id":"w","request_id":"req-9","step_id":"step-2",)"
           R"("source_peer_id":"12D3KooWSender","tensor_name":")" + name + R"(","dtype":)" + std::to_string(dtype) +
           R"(,"shape":)" + shape + R"(,"nonce_hex":")" + nonce_hex + R"(","obfuscated_tensor_hex":")" + tensor_hex +
           R"("})";
  }
};

TEST_F(BrowserLayerTest, RegistrationGivesAFreshSessionAndKey) {
  // The two clock readings enclose the request, so the expiry must lie between before + 300000 and
  // after + 300000 however slow the run is.
  const u128 before = now_ms();
  json::JsonValue a = register_session();
  const u128 after = now_ms();
  std::string keys;
  for (const auto& [k, v] : a.as_object()) keys += k + ",";
  // Comparing the whole list of keys makes an extra field fail as well as a missing one.
  EXPECT_EQ(keys, "expires_at_ms,layer_end,layer_start,model_id,obfuscation_key_hex,ok,session_id,");
  EXPECT_TRUE(a.find("ok")->as_bool());
  EXPECT_EQ(a.find("model_id")->as_string(), "node-model");
  EXPECT_EQ(a.find("layer_start")->as_u64(), 2u);
  EXPECT_EQ(a.find("layer_end")->as_u64(), 5u);
  const u128 expires = a.find("expires_at_ms")->as_u64();
  EXPECT_GE(expires, before + 300000);
  EXPECT_LE(expires, after + 300000);
  const std::string key = a.find("obfuscation_key_hex")->as_string();
  EXPECT_EQ(key.size(), 64u);
  for (char c : key) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << key;
  const std::string id = a.find("session_id")->as_string();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');  // version 4
  // Index 19 holds the UUID's variant, whose top bits are 10, so only 8, 9, a and b can stand
  // there.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  // The key sent to the browser must be the stored one, or its submissions would be decoded into
  // noise.
  EXPECT_EQ(hex_encode(state_.browser_sessions->try_lock().value()->at(id).obfuscation_key), key);

  // An explicit null counts as no model id and takes the node's, while the empty text further down
  // is kept as given.
  json::JsonValue b = register_session(R"("model_id":null,)");
  EXPECT_NE(b.find("session_id")->as_string(), id);
  EXPECT_NE(b.find("obfuscation_key_hex")->as_string(), key);
  EXPECT_EQ(b.find("model_id")->as_string(), "node-model");
  EXPECT_EQ(register_session(R"("model_id":"",)").find("model_id")->as_string(), "");
  EXPECT_EQ(post("/browser-layer/register", R"({"layer_start":3,"layer_end":3,)" + std::string(kWebGpu) + "}")
                .find(R"("ok":true)") != std::string::npos,
            true);

  // Refusals, the layer order first.
  EXPECT_EQ(post("/browser-layer/register", R"({"layer_start":3,"layer_end":2,"profile":{"supports_webgpu":false}})"),
            R"({"detail":"layer_end must be >= layer_start","ok":false})");
  EXPECT_EQ(post("/browser-layer/register", R"({"layer_start":3,"layer_end":3,"profile":{"supports_webgpu":false}})"),
            R"({"detail":"webgpu support is required for browser layer hosting","ok":false})");
  // A negative layer can't be read into the unsigned field, so the request fails as a body, with
  // 422, before the handler's own checks.
  EXPECT_EQ(fetch(port(), verb::post, "/browser-layer/register", R"({"layer_start":-1,"layer_end":3,)" +
                                                                      std::string(kWebGpu) + "}")
                .result(),
            status::unprocessable_entity);
  // Four registrations succeeded: a, b, the one with the empty model id and the single-layer one.
  // The refused ones left nothing behind.
  EXPECT_EQ(state_.browser_sessions->try_lock().value()->size(), 4u);

  // A registration sweeps out other browsers' expired sessions.
  set_expiry(id, now_ms());
  // The expiry set above is no later than the clock this registration reads, and an expiry equal
  // to now already counts as past.
  register_session();
  EXPECT_FALSE(state_.browser_sessions->try_lock().value()->contains(id));
}

// A session keeps the model id and the browser's profile texts; each is
// bounded, and a registration with one over its bound makes no session.
TEST_F(BrowserLayerTest, ProfileTextsOverTheirBoundsMakeNoSession) {
  auto body = [](const std::string& model, const std::string& vendor, const std::string& agent) {
    return R"({"model_id":")" + model + R"(","layer_start":1,"layer_end":1,"profile":{"supports_webgpu":true,)"
           R"("webgpu_vendor":")" + vendor + R"(","user_agent":")" + agent + R"("}})";
  };
  // Each text is exactly as long as its bound allows, so a single added letter is enough to exceed
  // it.
  const std::string m(256, 'm'), v(256, 'v'), u(512, 'u');
  struct Case {
    std::string body;
    const char* detail;
  };
  // One text per case is one byte over while the other two sit at their limits, so only the named
  // field can cause the refusal.
  const Case refused[] = {
      {body(m + "m", v, u), "model_id too long: at most 256 bytes"},
      {body(m, v + "v", u), "webgpu_vendor too long: at most 256 bytes"},
      {body(m, v, u + "u"), "user_agent too long: at most 512 bytes"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(post("/browser-layer/register", c.body), R"({"detail":")" + std::string(c.detail) + R"(","ok":false})");
  }
  // Checked before the accepted registration, so that an entry left by a refused one would show.
  EXPECT_EQ(state_.browser_sessions->try_lock().value()->size(), 0u);
  json::JsonValue at_limit = parse(post("/browser-layer/register", body(m, v, u)));
  ASSERT_TRUE(at_limit.find("ok")->as_bool());
  // The guard lives to the end of the test because kept refers into the map it protects.
  auto sessions = state_.browser_sessions->try_lock().value();
  const BrowserLayerSession& kept = sessions->at(at_limit.find("session_id")->as_string());
  EXPECT_EQ(kept.model_id, m);
  EXPECT_EQ(kept.profile.user_agent, u);
}

TEST_F(BrowserLayerTest, WorkIsHandedOutOncePerItemToItsOwnSession) {
  const std::string a = register_session().find("session_id")->as_string();
  const std::string b = register_session().find("session_id")->as_string();
  // Cut down to one second so that the renewal to about 300 s can be seen.
  set_expiry(a, now_ms() + 1000);
  EXPECT_EQ(work(a), R"({"ok":true,"status":"empty"})");
  // The bound is 299000 and not 300000 because some time passes between the poll and this reading
  // of the clock.
  EXPECT_GE(expiry_of(a), now_ms() + 299000);  // an empty poll renews too

  // The items of the two sessions are interleaved, so that taking the front of the queue
  // regardless of its owner would be noticed.
  queue_item(a, "a1");
  queue_item(b, "b1");
  queue_item(a, "a2");
  // HEAD shows the item without taking it.
  EXPECT_EQ(fetch(port(), verb::head, "/browser-layer/work?session_id=" + a).result(), status::ok);
  // Still a1, which proves that the HEAD request before it removed nothing.
  EXPECT_EQ(work(a), R"({"ok":true,"work":{"created_at_ms":7,"dtype":1,"nonce_hex":"000000000000000000000000",)"
                     R"("obfuscated_tensor_hex":"abcd","request_id":"req","session_id":")" + a +
                         R"(","shape":[2],"source_peer_id":"12D3KooWSender","step_id":"step","tensor_name":"t",)"
                         R"("work_id":"a1"}})");
  {
    // This scope ends the lock before the next poll, whose handler needs the same queue.
    auto queue = state_.browser_work_queue->try_lock().value();
    ASSERT_EQ(queue->size(), 2u);
    EXPECT_EQ((*queue)[0].work_id, "b1");
    EXPECT_EQ((*queue)[1].work_id, "a2");
  }
  EXPECT_NE(work(a).find(R"("work_id":"a2")"), std::string::npos);
  EXPECT_EQ(work(a), R"({"ok":true,"status":"empty"})");

  // Unknown, empty and expired ids; expiry is exclusive, and the expired
  // session is swept out.
  EXPECT_EQ(work("no-such-session"), kInvalidSession);
  // An empty id is a present parameter and gets the ordinary refusal; the missing parameter at the
  // end of this test is a bad request instead.
  EXPECT_EQ(work(""), kInvalidSession);
  set_expiry(b, now_ms());
  EXPECT_EQ(work(b), kInvalidSession);
  // The poll swept the map before its lookup, so the refused session is not only ignored but gone.
  EXPECT_FALSE(state_.browser_sessions->try_lock().value()->contains(b));
  EXPECT_EQ(fetch(port(), verb::get, "/browser-layer/work").result(), status::bad_request);
}

TEST_F(BrowserLayerTest, SubmittedTensorGoesToTheLoopDeobfuscatedAndFramed) {
  json::JsonValue reg = register_session();
  const std::string session = reg.find("session_id")->as_string();
  const std::vector<uint8_t> key = hex_decode(reg.find("obfuscation_key_hex")->as_string()).value();
  // Twelve different bytes, so a nonce that is reordered or cut gives another key stream.
  const std::vector<uint8_t> nonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12};
  std::vector<uint8_t> payload(70);  // spans three keystream blocks
  // Multiples of 7 wrap at 256, so index 37 holds 259 - 256 = 3. No value repeats within the 70
  // bytes, and a shifted block would show.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> obfuscated = keystream_xor(key, nonce, payload);
  // Guards the test itself: if the key stream changed nothing, a route that skipped the decoding
  // would pass as well.
  ASSERT_NE(obfuscated, payload);

  // An upper-case nonce is read like a lower-case one.
  std::string nonce_hex = hex_encode(nonce);
  for (char& c : nonce_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const u128 before = now_ms();
  // The shape 2 x 35 matches the 70 payload bytes, and dtype 9 is unlike the helper's default of
  // 1, so the frame must carry the submitted one.
  EXPECT_EQ(post("/browser-layer/submit", submit_body(session, nonce_hex, hex_encode(obfuscated), "out", "[2,35]", 9)),
            R"({"detail":"accepted browser activation result","ok":true})");
  std::optional<network::ForwardPassActivation> sent = receivers_->forward_result_rx.try_receive();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->request_id, "req-9");
  EXPECT_EQ(sent->step_id, "step-2");
  // The two peers swap roles: the local node is the sender, and the submission's source becomes
  // the target.
  EXPECT_EQ(sent->source_peer_id, "12D3KooWLocalNode");
  EXPECT_EQ(sent->target_peer_id, "12D3KooWSender");
  EXPECT_FALSE(sent->target_peer_pool);
  EXPECT_EQ(sent->tensor_name, "out");
  EXPECT_EQ(sent->shape, (std::vector<uint64_t>{2, 35}));
  EXPECT_EQ(sent->format, network::TensorDtype::Quantized);
  EXPECT_FALSE(sent->blob_ref);
  ASSERT_TRUE(sent->created_at_ms);
  EXPECT_GE(*sent->created_at_ms, before);
  ASSERT_TRUE(sent->chunk);
  EXPECT_EQ(sent->chunk->chunk_index, 0u);
  EXPECT_EQ(sent->chunk->total_chunks, 1u);
  EXPECT_FALSE(sent->chunk->checksum_blake3);
  ASSERT_EQ(sent->chunk->data.rfind("wire1:", 0), 0u);
  // Six characters are the "wire1:" prefix, and two hex digits stand for each byte, so byte_size
  // counts the frame's raw bytes and not its text.
  EXPECT_EQ(sent->chunk->byte_size, (sent->chunk->data.size() - 6) / 2);
  network::TensorWireFrame frame = network::decode_tensor_wire_chunk_text(sent->chunk->data).value();
  EXPECT_EQ(frame.payload, payload);
  EXPECT_EQ(frame.name, "out");
  EXPECT_EQ(frame.shape, (std::vector<uint32_t>{2, 35}));
  EXPECT_EQ(frame.dtype, 9);

  // An empty tensor is framed too: 17 header bytes, the name, 4 per dimension.
  EXPECT_NE(post("/browser-layer/submit", submit_body(session, hex_encode(nonce), "", "ab", "[1,2,3]")).find("true"),
            std::string::npos);
  sent = receivers_->forward_result_rx.try_receive();
  ASSERT_TRUE(sent);
  // Two bytes for the name "ab" and 3 x 4 for the dimensions, so 31 bytes in all and none of
  // payload.
  EXPECT_EQ(sent->chunk->byte_size, 17u + 2 + 12);
}

TEST_F(BrowserLayerTest, SubmissionRefusalsCheckTheSessionFirstAndStillRenewIt) {
  const std::string session = register_session().find("session_id")->as_string();
  const std::string good_nonce(24, 'a');
  struct Case {
    std::string session, nonce, tensor, reply;
  };
  // The first case pairs an unknown session with a malformed nonce and must be refused for the
  // session. The 26 digits decode to 13 bytes and the empty nonce to none, so both pass as hex and
  // fail on length.
  const Case cases[] = {
      {"unknown", "zz", "", kInvalidSession},
      {session, std::string(23, 'a'), "", R"({"detail":"invalid nonce hex: Odd number of digits","ok":false})"},
      {session, "z" + std::string(23, 'a'), "",
       R"({"detail":"invalid nonce hex: Invalid character 'z' at position 0","ok":false})"},
      {session, std::string(26, 'a'), "", R"({"detail":"nonce must be 12 bytes","ok":false})"},
      {session, "", "", R"({"detail":"nonce must be 12 bytes","ok":false})"},
      {session, good_nonce, "abc",
       R"({"detail":"invalid obfuscated_tensor_hex: Odd number of digits","ok":false})"},
      {session, good_nonce, "00g0",
       R"({"detail":"invalid obfuscated_tensor_hex: Invalid character 'g' at position 2","ok":false})"},
  };
  for (const Case& c : cases) {
    // Set back to one second before each case, so every refusal has to show its own renewal and
    // can't profit from an earlier one.
    set_expiry(session, now_ms() + 1000);
    EXPECT_EQ(post("/browser-layer/submit", submit_body(c.session, c.nonce, c.tensor)), c.reply) << c.nonce;
    if (c.session == session) {
      EXPECT_GE(expiry_of(session), now_ms() + 299000) << c.nonce;
    }
  }
  // None of the refused submissions may have reached the event loop's channel.
  EXPECT_FALSE(receivers_->forward_result_rx.try_receive());
  set_expiry(session, now_ms());
  EXPECT_EQ(post("/browser-layer/submit", submit_body(session, good_nonce, "")), kInvalidSession);
  // The missing fields stop this request while its body is read, so the unknown session is never
  // looked up.
  EXPECT_EQ(fetch(port(), verb::post, "/browser-layer/submit", R"({"session_id":"x"})").result(),
            status::unprocessable_entity);
}

TEST_F(BrowserLayerTest, HandOffWaitsBoundedlyForRoomThenGivesUp) {
  const std::string session = register_session().find("session_id")->as_string();
  const std::string body = submit_body(session, std::string(24, '0'), "0102");
  // Fills every slot with empty activations, so the route's first try finds the channel full.
  for (size_t i = 0; i < kForwardResultChannelCapacity; ++i) {
    ASSERT_TRUE(state_.forward_result_tx.try_send(network::ForwardPassActivation{}).ok());
  }
  // Room that appears while the route waits is taken.
  const uint16_t p = port();
  // The request blocks until the route answers, so it runs on its own thread while this one makes
  // room. Port and body are captured by value.
  auto waiting = std::async(std::launch::async, [p, body] { return fetch(p, verb::post, "/browser-layer/submit", body).body(); });
  // After 300 ms the route must still be trying, far from its limit of 5000 ms. An immediate
  // refusal would make the future ready here.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Taking one message frees one slot, which the route finds at its next try, some 10 ms later.
  ASSERT_TRUE(receivers_->forward_result_rx.try_receive());
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), R"({"detail":"accepted browser activation result","ok":true})");

  // With no room at all the route answers after its bounded wait.
  auto given_up = std::async(std::launch::async, [p, body] { return fetch(p, verb::post, "/browser-layer/submit", body).body(); });
  ASSERT_EQ(given_up.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(given_up.get(), R"({"detail":"failed to enqueue browser activation result: channel full","ok":false})");

  // Destroying the receivers closes the channel. It is still full of messages, yet the answer must
  // name the closing.
  receivers_.reset();
  EXPECT_EQ(post("/browser-layer/submit", body),
            R"({"detail":"failed to enqueue browser activation result: channel closed","ok":false})");
}

TEST(BrowserSessions, RegistrationsBeyondTheCapEvictTheSessionRenewedLongestAgo) {
  BrowserSessionMap sessions;
  const u128 now = 1'700'000'000'000;
  for (size_t i = 0; i < kMaxBrowserSessions; ++i) {
    BrowserLayerSession s;
    s.session_id = "s" + std::to_string(i);
    // s1 was renewed last and so outlives s0 and s2.
    s.expires_at_ms = now + 300000 + (i == 1 ? kMaxBrowserSessions : i);
    insert_browser_session(sessions, s, now);
  }
  BrowserLayerSession newcomer;
  newcomer.session_id = "new";
  newcomer.expires_at_ms = now + 400000;
  // The map is at its cap with nothing expired, so a live session must go: s0, with the smallest
  // expiry.
  insert_browser_session(sessions, newcomer, now);
  EXPECT_EQ(sessions.size(), kMaxBrowserSessions);
  EXPECT_FALSE(sessions.contains("s0"));
  EXPECT_TRUE(sessions.contains("s1"));
  EXPECT_TRUE(sessions.contains("new"));
  // Expired sessions are swept before anything live gives way.
  sessions.at("s2").expires_at_ms = now;
  sessions.at("s3").expires_at_ms = now - 1;
  newcomer.session_id = "newer";
  insert_browser_session(sessions, newcomer, now);
  // Two expired sessions leave and one arrives, so the full map ends one below the cap.
  EXPECT_EQ(sessions.size(), kMaxBrowserSessions - 1);
  // s4 is now the live session closest to its expiry and would have been the next to go if the
  // sweep had not made room first.
  EXPECT_TRUE(sessions.contains("s4"));
}

}  // namespace browser_layer_routes_test
}  // namespace kovra::api
