// A js-libp2p peer (node_peer.mjs) joins the real kovra-daemon binary over
// TCP on loopback, as another member of the network would.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "gateway/test_fallback_server.h"
#include "js_peer.h"
#include "main/testing/node_process.h"

namespace kovra::interop {
namespace {

using daemon::testing::NodePorts;
using daemon::testing::NodeProcess;

// Compares whole strings, so a longer protocol id that merely contains item does not count. The
// is_string check comes first because as_string throws on a value of another kind; such elements
// are passed over.
bool has(const json::array& list, std::string_view item) {
  return std::any_of(list.begin(), list.end(), [&](const json::value& v) { return v.is_string() && v.as_string() == item; });
}

// Gives each test a directory of its own for the node's data. The NodeProcess is a local of the
// test body, so it is destroyed before TearDown deletes the directory under it.
class NodeJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-node-join-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array and is
    // copied into root_ only after the call succeeded.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

// Starts the node (ticking every second, so its layer announcement follows
// 30 s after the first) and has js, already subscribed to the node's
// announcement and work topics, dial it over TCP. Returns the node's peer
// id, or an empty text after a failed assertion.
std::string join(JsPeer& js, NodeProcess& node) {
  // Subscribing comes before the node even starts, so no announcement can go by between the
  // connection and the subscription; the next one would be a long wait away.
  for (const char* topic : {"kovra-layer-announcements", "kovra-work"}) {
    auto done = js.call({{"cmd", "subscribe"}, {"topic", topic}});
    EXPECT_TRUE(done && done->at("ok").as_bool()) << topic;
  }
  NodePorts ports = NodePorts::pick();
  std::vector<std::string> args = ports.args();
  args.insert(args.end(), {"--reconnect-seconds", "1"});
  node.start(args);
  // The ASSERT macros return void and cannot be used in a function that returns a string, hence
  // ADD_FAILURE and an empty result. Callers must check for the empty text before going on.
  if (!node.wait_for_text("\"listening on\"")) {
    ADD_FAILURE() << node.out() << node.err();
    return {};
  }
  // The address carries no /p2p/ part, so js does not know beforehand whom it will meet; the peer
  // id comes out of the answer to the dial.
  auto dialled = js.call({{"cmd", "dial"}, {"addr", "/ip4/127.0.0.1/tcp/" + std::to_string(ports.tcp)}});
  if (!dialled || !dialled->at("ok").as_bool()) {
    ADD_FAILURE() << (dialled ? json::serialize(*dialled) : "no answer") << "\n" << node.out();
    return {};
  }
  std::string peer = text_of(*dialled, "peer");
  // Base58 peer ids of Ed25519 keys start with 12D3KooW, and rfind with position 0 tests for just
  // that prefix.
  EXPECT_EQ(peer.rfind("12D3KooW", 0), 0u) << peer;
  return peer;
}

TEST_F(NodeJoin, JsPeerIdentifiesTheNodeAndHearsItsLayerAnnouncement) {
  asio::io_context io;
  JsPeer js(io, "node_peer.mjs");
  if (!js.started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
  NodeProcess node(root_ / "node", {{"KOVRA_MDNS", "off"}});
  const std::string node_peer = join(js, node);
  ASSERT_FALSE(node_peer.empty());

  // Identify: the node's protocol version and every protocol it serves.
  auto identified = js.wait_event(
      [&](const json::object& e) { return text_of(e, "event") == "identify" && text_of(e, "peer") == node_peer; });
  ASSERT_TRUE(identified.has_value()) << node.out();
  EXPECT_EQ(text_of(*identified, "protocolVersion"), "/kovra/1.0.0");
  const json::array& protocols = identified->at("protocols").as_array();
  // Each id is looked up on its own, so a failure names the protocol that is missing, and further
  // protocols in the list do no harm.
  for (const char* p : {"/kovra/1.0.0/handshake", "/kovra/kovra/verify/1.0.0", "/kovra/control/work/1.0.0",
                        "/kovra/ledger/sync/1.0.0", "/meshsub/1.2.0", "/meshsub/1.1.0", "/meshsub/1.0.0",
                        "/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"}) {
    EXPECT_TRUE(has(protocols, p)) << p << " missing from " << json::serialize(protocols);
  }
  // Kademlia runs as a client without relay mode: it asks, it does not serve.
  EXPECT_FALSE(has(protocols, "/ipfs/kad/1.0.0")) << json::serialize(protocols);
  // Nor does it relay circuits for others.
  EXPECT_FALSE(has(protocols, "/libp2p/circuit/relay/0.2.0/hop")) << json::serialize(protocols);
  // The node greets the new connection with its handshake.
  auto greeted = js.wait_event([](const json::object& e) { return text_of(e, "event") == "handshake"; });
  ASSERT_TRUE(greeted.has_value()) << node.out();
  EXPECT_EQ(text_of(*greeted, "kind"), "PING");

  // The layer announcement of the node's maintenance tick.
  auto announced = js.wait_event(
      [&](const json::object& e) {
        return text_of(e, "event") == "message" && text_of(e, "topic") == "kovra-layer-announcements";
      },
      std::chrono::seconds(50));
  // The wait above is 50 s because the announcement is due about 30 s after the first tick, which
  // leaves some 20 s of slack for a slow machine.
  ASSERT_TRUE(announced.has_value()) << node.out();
  EXPECT_EQ(text_of(*announced, "from"), node_peer);
  // This is a search in the raw text, not in parsed JSON, so it also relies on the node writing no
  // space after the colon.
  EXPECT_NE(text_of(*announced, "text").find("\"peer_id\":\"" + node_peer + "\""), std::string::npos)
      << text_of(*announced, "text");
  EXPECT_EQ(node.terminate(), 0) << node.err();
}

// GET on the node's control port; the parsed JSON object, empty when the
// request or the parse fails.
json::object control_get(uint16_t port, const std::string& path) {
  namespace bhttp = boost::beast::http;
  // Connect, write and read throw when they fail, and the catch turns that into the empty object.
  // The calls are synchronous on a private io_context, so this works while another thread runs the
  // test's own io. An answer of {} looks the same as a failure.
  try {
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    s.connect({asio::ip::address_v4::loopback(), port});
    // Beast writes the HTTP version as a number, 11 for HTTP/1.1, which makes the Host header
    // below mandatory.
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, path, 11);
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    bhttp::write(s, req);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    boost::system::error_code ec;
    // The error_code overload reports malformed JSON without throwing. A status other than 200
    // counts as a failure too, even when its body is a JSON object.
    json::value v = json::parse(res.body(), ec);
    if (ec || !v.is_object() || res.result() != bhttp::status::ok) return {};
    return v.as_object();
  } catch (const std::exception&) {
    return {};
  }
}

// A Boost.JSON object iterates in insertion order, so for a parsed answer this is the order in
// which the node wrote the keys. The sorting checks below depend on that.
std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& member : o) keys.emplace_back(member.key());
  return keys;
}

// Polls path until pred holds for its answer (generous bound); the last answer.
json::object control_until(uint16_t port, const std::string& path, const std::function<bool(const json::object&)>& pred) {
  // Asks every 100 ms for up to 30 s. On timeout the result may be empty or an answer pred turned
  // down, so callers check the values again. pred is called only with a non-empty object.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  json::object last;
  while (std::chrono::steady_clock::now() < until) {
    last = control_get(port, path);
    if (!last.empty() && pred(last)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

// The control API's view of the node with one js-libp2p peer connected and
// handshaken: both spellings of each route, counts, the peer's record, and
// keys in ascending order.
TEST_F(NodeJoin, ControlApiReportsTheConnectedJsPeer) {
  asio::io_context io;
  JsPeer js(io, "node_peer.mjs");
  if (!js.started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
  // The peer counts below have to be exactly 1, so mDNS is turned off to keep the node from
  // meeting others on the local network.
  NodeProcess node(root_ / "node", {{"KOVRA_MDNS", "off"}, {"BITNET_MODEL", "/models/none.gguf"}});
  NodePorts ports = NodePorts::pick();
  // The ICE provider's list replaces the configured one.
  gateway::testing::FallbackServer provider({200, R"(["stun:provided.example:3478","turn:relay.example"])"}, false);
  std::vector<std::string> args = ports.args();
  args.insert(args.end(), {"--model-id", "tiny-model", "--layer-start", "1", "--layer-end", "4", "--ice-servers",
                           "stun:configured.example", "--ice-provider-url", provider.url("/ice", "127.0.0.1")});
  node.start(args);
  ASSERT_TRUE(node.wait_for_text("\"listening on\"")) << node.out() << node.err();
  auto dialled = js.call({{"cmd", "dial"}, {"addr", "/ip4/127.0.0.1/tcp/" + std::to_string(ports.tcp)}});
  ASSERT_TRUE(dialled && dialled->at("ok").as_bool()) << (dialled ? json::serialize(*dialled) : "no answer");
  const std::string node_peer = text_of(*dialled, "peer");
  // Without --public-api the control API listens on loopback, and the
  // banner says so.
  EXPECT_NE(node.out().find("Control API  : http://127.0.0.1:" + std::to_string(ports.control)), std::string::npos)
      << node.out();
  // The handshake answered keeps the peer's connection verified.
  ASSERT_TRUE(js.wait_event([](const json::object& e) { return text_of(e, "event") == "handshake"; }).has_value());

  // From here the main thread blocks in HTTP calls and sleeps, so a second thread keeps io
  // running. The 35 s outlast one full control_until of 30 s. Waits on js that run io themselves
  // belong before this line.
  std::thread pump([&] { io.run_for(std::chrono::seconds(35)); });
  // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
  // ends the whole process. Declared after io and pump, this guard is destroyed before them. It
  // stops io first, since join alone could wait out the rest of the 35 s.
  struct StopPump {
    asio::io_context& io;
    std::thread& t;
    ~StopPump() {
      io.stop();
      t.join();
    }
  } stop{io, pump};

  // js sees the node's handshake before the node has necessarily dealt with the reply, so
  // verified_peers may trail connected_peers; the poll waits for both.
  json::object health = control_until(ports.control, "/health", [](const json::object& h) {
    return h.at("connected_peers").as_int64() == 1 && h.at("verified_peers").as_int64() == 1;
  });
  // at() throws on a missing key, so an empty answer has to end the test here.
  ASSERT_FALSE(health.empty()) << node.out();
  EXPECT_EQ(health.at("connected_peers").as_int64(), 1) << json::serialize(health);
  EXPECT_EQ(health.at("verified_peers").as_int64(), 1) << json::serialize(health);
  EXPECT_EQ(text_of(health, "peer_id"), node_peer);
  EXPECT_EQ(text_of(health, "model_id"), "tiny-model");
  EXPECT_EQ(health.at("layer_start").as_int64(), 1);
  EXPECT_EQ(health.at("layer_end").as_int64(), 4);
  EXPECT_EQ(text_of(health, "bitnet_model"), "/models/none.gguf");
  EXPECT_FALSE(health.at("engine_loaded").as_bool());
  EXPECT_EQ(text_of(health, "sidecar_version"), "0.5.0");
  const std::vector<std::string> health_keys = keys_of(health);
  EXPECT_TRUE(std::is_sorted(health_keys.begin(), health_keys.end()));
  // The exact count makes a field added to or dropped from the answer fail here; the number has to
  // change along with the route.
  EXPECT_EQ(health_keys.size(), 26u);
  // Only the keys are compared between the two spellings, because values can change from one
  // request to the next.
  EXPECT_EQ(keys_of(control_get(ports.control, "/v1/system/health")), keys_of(health));

  for (const char* path : {"/peers", "/v1/system/peers"}) {
    json::object peers = control_get(ports.control, path);
    ASSERT_EQ(peers.at("count").as_int64(), 1) << path << json::serialize(peers);
    const json::object& entry = peers.at("peers").as_array().at(0).as_object();
    // The comparison covers order as well as names, so it also proves that the entry's keys
    // ascend.
    EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"addrs", "connected_at", "handshake_failures",
                                                        "last_seen_at", "peer_id", "verified"}));
    EXPECT_EQ(text_of(entry, "peer_id"), js.peer_id());
    EXPECT_TRUE(entry.at("verified").as_bool());
    EXPECT_FALSE(entry.at("addrs").as_array().empty()) << json::serialize(entry);
  }

  // The configured list has one entry and the provider's has two, so a size of 2 shows the
  // provider's answer has taken over. Merged lists would hold three and never satisfy this.
  json::object fresh = control_until(ports.control, "/topology", [](const json::object& t) {
    return t.at("ice_servers").as_array().size() == 2;
  });
  // Indexing a non-const object inserts null for a missing key, so after an empty answer this
  // comparison fails instead of throwing.
  EXPECT_EQ(json::serialize(fresh["ice_servers"]), R"(["stun:provided.example:3478","turn:relay.example"])");
  ASSERT_FALSE(provider.requests().empty());
  EXPECT_EQ(provider.requests()[0].method, "GET");
  for (const char* path : {"/topology", "/v1/system/topology"}) {
    json::object topology = control_get(ports.control, path);
    const std::vector<std::string> keys = keys_of(topology);
    // A failed request yields no keys and stops here, before the at() calls below could throw.
    ASSERT_EQ(keys.size(), 22u) << path << json::serialize(topology);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(text_of(topology, "kovra_peer_id"), node_peer);
    EXPECT_EQ(text_of(topology, "source"), "kovra-daemon");
    EXPECT_FALSE(topology.at("public_api").as_bool());
    // Without a public API the node advertises what it listens on.
    bool has_tcp = false;
    for (const auto& a : topology.at("listen_addrs").as_array()) {
      // The whole address must match, though other listen addresses may stand beside it in the
      // list.
      has_tcp = has_tcp || a.as_string() == "/ip4/127.0.0.1/tcp/" + std::to_string(ports.tcp);
    }
    EXPECT_TRUE(has_tcp) << json::serialize(topology);
  }
  for (const char* path : {"/connectivity", "/v1/system/connectivity"}) {
    json::object c = control_get(ports.control, path);
    EXPECT_EQ(text_of(c, "nat_type"), "symmetric") << path << json::serialize(c);
    EXPECT_EQ(text_of(c, "recommended_action"), "Consider enabling relay mode for better connectivity");
  }
  EXPECT_EQ(node.terminate(), 0) << node.err();
}

TEST_F(NodeJoin, WorkSentOnTheControlProtocolIsPublishedOnlyWhenValid) {
  asio::io_context io;
  JsPeer js(io, "node_peer.mjs");
  if (!js.started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
  NodeProcess node(root_ / "node", {{"KOVRA_MDNS", "off"}});
  const std::string node_peer = join(js, node);
  ASSERT_FALSE(node_peer.empty());

  struct Case {
    const char* id;
    int min_tokens;
    std::string answer;
  };
  // min_tokens 0 lies just below the range 1..=1024 and is refused, while 4 lies inside it and is
  // published. The bad request goes first, so if it were published it would be ahead of the good
  // one.
  const Case cases[] = {
      {"js-work-bad", 0, "rejected: min_tokens must be in range 1..=1024"},
      {"js-work-1", 4, "published kovra-work"},
  };
  for (const Case& c : cases) {
    auto answered = js.call({{"cmd", "control_work"},
                             {"peer", node_peer},
                             {"request_id", c.id},
                             {"prompt_context", "What is two plus two?"},
                             {"min_tokens", c.min_tokens}});
    ASSERT_TRUE(answered.has_value()) << c.id;
    // ok says only that the exchange brought an answer; a refusal is also ok, and the verdict is
    // in the answer text.
    ASSERT_TRUE(answered->at("ok").as_bool()) << json::serialize(*answered) << "\n" << node.out();
    EXPECT_EQ(text_of(*answered, "answer"), c.answer) << c.id;
  }
  // js itself is subscribed to "kovra-work" and hears the node publish it.
  auto work = js.wait_event([&](const json::object& e) {
    return text_of(e, "event") == "message" && text_of(e, "topic") == "kovra-work";
  });
  ASSERT_TRUE(work.has_value()) << node.out();
  EXPECT_EQ(text_of(*work, "from"), node_peer);
  EXPECT_NE(text_of(*work, "text").find("\"request_id\":\"js-work-1\""), std::string::npos) << text_of(*work, "text");
  // Looks for the refused id in messages on any topic. A passing run spends the full second here,
  // which is why the wait is short.
  EXPECT_FALSE(js.wait_event(
                     [&](const json::object& e) {
                       return text_of(e, "event") == "message" &&
                              text_of(e, "text").find("js-work-bad") != std::string::npos;
                     },
                     std::chrono::seconds(1))
                   .has_value());
  EXPECT_EQ(node.terminate(), 0) << node.err();
}

}  // namespace
}  // namespace kovra::interop
