// The health, connectivity, topology and peers routes over loopback, on a
// state shaped by the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "api/control_router_test_support.h"
#include "api/http/test_client.h"
#include "codec/json/record.h"
#include "codec/json/value_reader.h"

namespace kovra::api {
namespace node_info_routes_test {

using http::bhttp::status;
using http::bhttp::verb;
using http::testing::fetch;
using testing::parse_json;
using json::JsonValue;

// Names come back in the order as_object() yields them, so comparing the result with a literal
// list checks the sequence as well as the set: a field added, dropped or moved in an answer fails
// the test.
std::vector<std::string> keys_of(const JsonValue& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.as_object()) keys.push_back(k);
  return keys;
}

// The figures are fixed so that a peer's JSON can be compared as text: connected at 1700000000000,
// last seen 5000 ms later, two handshake failures, and one address ending in the id itself.
wire::ConnectedPeer peer(std::string id, bool verified) {
  return wire::ConnectedPeer{id, 1700000000000, 1700000005000, {"/ip4/127.0.0.1/tcp/4001/p2p/" + id}, verified, 2};
}

// Shapes state_ before a test makes its first request. The listen list pairs a loopback entry with
// a public one, so a raw copy of the list can be told from a filtered one.
class NodeInfoRoutes : public testing::ControlRouterTest {
 protected:
  NodeInfoRoutes() : ControlRouterTest("node_info_reputation.json") {
    state_.wallet_address = state_.node_pubkey = std::string(64, 'b');
    state_.model_id = "tiny-model";
    state_.layer_start = 2;
    state_.layer_end = 5;
    auto topology = state_.topology->try_lock().value();
    topology->kovra_peer_id = "12D3KooWSelf";
    topology->listen_addrs = {"/ip4/127.0.0.1/tcp/4001", "/ip4/203.0.113.7/tcp/4001"};
  }

  // Both spellings answer the same body; the body, parsed.
  JsonValue get_both(const std::string& path, const std::string& v1_path) {
    auto a = fetch(port(), verb::get, path);
    auto b = fetch(port(), verb::get, v1_path);
    EXPECT_EQ(a.result(), status::ok);
    EXPECT_EQ(a[http::bhttp::field::content_type], "application/json");
    JsonValue pa = parse_json(a.body());
    JsonValue pb = parse_json(b.body());
    // Only the names are compared, since a value such as uptime_ms can move between the two
    // requests. Callers check values on the first answer, which is the one returned.
    EXPECT_EQ(keys_of(pa), keys_of(pb)) << path;
    return pa;
  }
};

TEST_F(NodeInfoRoutes, HealthOfAFreshNode) {
  // The handler runs in this same process, so a value inherited from the shell would otherwise
  // show up in bitnet_model, which must be an empty string when the variable is unset.
  unsetenv("BITNET_MODEL");
  JsonValue h = get_both("/health", "/v1/system/health");
  EXPECT_EQ(keys_of(h), (std::vector<std::string>{
                            "active_scouts", "bitnet_model", "capacity", "connected_peers", "contribute",
                            "engine_loaded", "known_peers", "latency_ms", "layer_end", "layer_start", "listen_addrs",
                            "load", "model_id", "peer_id", "public_api", "public_api_addr", "race_pool_size",
                            "race_timeout_ms", "relay_mode", "sidecar_status", "sidecar_uptime_ms",
                            "sidecar_version", "status", "uptime_ms", "verified_peers", "wallet"}));
  EXPECT_EQ(h.find("status")->as_string(), "ok");
  EXPECT_EQ(h.find("sidecar_status")->as_string(), "connected");
  EXPECT_EQ(h.find("sidecar_version")->as_string(), "0.5.0");
  for (const char* zero : {"connected_peers", "verified_peers", "known_peers", "active_scouts", "load", "latency_ms"}) {
    EXPECT_EQ(h.find(zero)->as_u64(), 0u) << zero;
  }
  EXPECT_EQ(h.find("capacity")->as_u64(), 100u);
  EXPECT_EQ(h.find("bitnet_model")->as_string(), "");
  EXPECT_FALSE(h.find("engine_loaded")->as_bool());
  EXPECT_TRUE(h.find("public_api_addr")->is_null());
  EXPECT_EQ(h.find("peer_id")->as_string(), "12D3KooWSelf");
  EXPECT_EQ(h.find("wallet")->as_string(), std::string(64, 'b'));
  EXPECT_EQ(h.find("model_id")->as_string(), "tiny-model");
  EXPECT_EQ(h.find("layer_start")->as_u64(), 2u);
  EXPECT_EQ(h.find("layer_end")->as_u64(), 5u);
  EXPECT_EQ(h.find("race_pool_size")->as_u64(), 3u);
  EXPECT_EQ(h.find("race_timeout_ms")->as_u64(), 3000u);
  // The raw listen list, private entries included.
  EXPECT_EQ(h.find("listen_addrs")->to_compact(), R"(["/ip4/127.0.0.1/tcp/4001","/ip4/203.0.113.7/tcp/4001"])");
}

TEST_F(NodeInfoRoutes, HealthCountsAndFigures) {
  setenv("BITNET_MODEL", "/models/tiny.gguf", 1);
  {
    // These guards must go at the closing brace: the handler takes the same four locks, so a
    // request made while one is held here would wait for this thread, which is itself waiting for
    // the answer.
    auto peers = state_.peers->try_lock().value();
    for (auto [id, verified] : {std::pair{"12D3KooWA", false}, {"12D3KooWB", true}, {"12D3KooWC", false}}) {
      peers->emplace(id, peer(id, verified));
    }
    state_.known_peers->try_lock().value()->assign({"/ip4/10.0.0.1/tcp/1", "/ip4/10.0.0.2/tcp/1"});
    // An expired session still counts until something purges it.
    auto sessions = state_.browser_sessions->try_lock().value();
    sessions->emplace("s1", BrowserLayerSession{"s1", "tiny-model", 0, 1, {}, {}, 0});
    auto topology = state_.topology->try_lock().value();
    topology->public_api = true;
    topology->public_api_addr = "203.0.113.7";
    topology->relay_server = true;
    topology->contribute = true;
  }
  // Moving the start back 5000 ms gives uptime a known floor. The clock runs on until the reply,
  // so the checks ask for at least 5000, not exactly that.
  state_.started_at_ms -= 5000;
  state_.load->store(7);
  state_.latency_ms->store(42);
  // The flag is set by hand because the reply is made from it and not from the engine, whose lock
  // stays held below until the test ends.
  state_.engine_loaded->store(true);
  // A generation holding the engine lock does not hold up the reply.
  auto engine_busy = state_.engine->try_lock();
  ASSERT_TRUE(engine_busy.has_value());

  JsonValue h = get_both("/health", "/v1/system/health");
  EXPECT_EQ(h.find("connected_peers")->as_u64(), 3u);
  EXPECT_EQ(h.find("verified_peers")->as_u64(), 1u);
  EXPECT_EQ(h.find("known_peers")->as_u64(), 2u);
  EXPECT_EQ(h.find("active_scouts")->as_u64(), 1u);
  EXPECT_EQ(h.find("load")->as_u64(), 7u);
  EXPECT_EQ(h.find("latency_ms")->as_u64(), 42u);
  EXPECT_TRUE(h.find("engine_loaded")->as_bool());
  EXPECT_EQ(h.find("bitnet_model")->as_string(), "/models/tiny.gguf");
  EXPECT_EQ(h.find("public_api_addr")->as_string(), "203.0.113.7");
  EXPECT_TRUE(h.find("public_api")->as_bool());
  EXPECT_TRUE(h.find("relay_mode")->as_bool());
  EXPECT_TRUE(h.find("contribute")->as_bool());
  EXPECT_GE(h.find("uptime_ms")->as_u64(), 5000u);
  EXPECT_GE(h.find("sidecar_uptime_ms")->as_u64(), 5000u);
  // A start time ahead of the clock reads as no uptime, never negative.
  state_.started_at_ms += 3600000;
  // The start is now 3600000 - 5000 = 3595000 ms later than it first stood, well ahead of the
  // clock. It is a plain member of state_, not reached through a pointer like load, so the server
  // is dropped and the port() call below brings up one that sees the new value.
  server_.reset();
  JsonValue ahead = parse_json(fetch(port(), verb::get, "/health").body());
  EXPECT_EQ(ahead.find("uptime_ms")->as_u64(), 0u);
  // The environment belongs to the whole process, so the variable is taken away again for tests
  // that run later.
  unsetenv("BITNET_MODEL");
}

TEST_F(NodeInfoRoutes, ConnectivityFollowsTheTwoFlags) {
  struct Case {
    bool public_api;
    bool relay;
    const char* nat;
    const char* advice;
  };
  // public_api is decided first: with it set, the label is none whatever the relay flag says, as
  // the first two rows show. Without it the relay flag chooses between full_cone and symmetric,
  // and the advice with it.
  const Case cases[] = {
      {true, true, "none", "P2P direct connections available"},
      {true, false, "none", "P2P direct connections available"},
      {false, true, "full_cone", "Operating in relay mode - performance may be reduced"},
      {false, false, "symmetric", "Consider enabling relay mode for better connectivity"},
  };
  for (const Case& c : cases) {
    {
      auto topology = state_.topology->try_lock().value();
      topology->public_api = c.public_api;
      topology->relay_server = c.relay;
    }
    JsonValue r = get_both("/connectivity", "/v1/system/connectivity");
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"listen_addrs", "nat_type", "public_api_addr",
                                                    "reachable_from_public", "recommended_action", "relay_mode"}));
    EXPECT_EQ(r.find("nat_type")->as_string(), c.nat);
    EXPECT_EQ(r.find("recommended_action")->as_string(), c.advice);
    EXPECT_EQ(r.find("relay_mode")->as_bool(), c.relay);
    EXPECT_EQ(r.find("reachable_from_public")->as_bool(), c.public_api);
    // The flag and the address are separate fields: the address stays null even in the rows where
    // public_api is true, because the test sets only the flag.
    EXPECT_TRUE(r.find("public_api_addr")->is_null());
    EXPECT_EQ(r.find("listen_addrs")->as_array().size(), 2u);
  }
}

TEST_F(NodeInfoRoutes, TopologyOfAPrivateNode) {
  // Emptied so that the answer must be an empty array, whatever servers the state began with; a
  // node with none still sends the field.
  state_.ice_servers->try_lock().value()->clear();
  JsonValue t = get_both("/topology", "/v1/system/topology");
  EXPECT_EQ(keys_of(t), (std::vector<std::string>{
                            "capacity", "contribute", "ice_servers", "known_peer_count", "kovra_peer_id",
                            "kovra_quic_multiaddr", "kovra_webrtc_multiaddr", "kovra_ws_multiaddr", "latency_ms",
                            "layer_end", "layer_start", "listen_addrs", "load", "model_id", "public_api",
                            "public_api_addr", "race_pool_size", "race_timeout_ms", "relay_mode", "source", "status",
                            "wallet"}));
  EXPECT_EQ(t.find("source")->as_string(), "kovra-daemon");
  EXPECT_EQ(t.find("ice_servers")->to_compact(), "[]");
  for (const char* none : {"kovra_quic_multiaddr", "kovra_webrtc_multiaddr", "kovra_ws_multiaddr", "public_api_addr"}) {
    EXPECT_TRUE(t.find(none)->is_null()) << none;
  }
  // Without a public API the record's own list, private entries and all.
  EXPECT_EQ(t.find("listen_addrs")->to_compact(), R"(["/ip4/127.0.0.1/tcp/4001","/ip4/203.0.113.7/tcp/4001"])");
}

// With a public API behind the configured host, the advertised addresses
// move onto that host and the private entries go; the configured host wins
// over the record's own public address, which connectivity still reports.
TEST_F(NodeInfoRoutes, TopologyAdvertisesThePublicHost) {
  {
    auto topology = state_.topology->try_lock().value();
    topology->public_api = true;
    topology->public_api_addr = "198.51.100.9";
    topology->kovra_ws_multiaddr = "/ip4/0.0.0.0/tcp/4101/ws/p2p/12D3KooWSelf";
    state_.known_peers->try_lock().value()->assign({"/ip4/10.0.0.1/tcp/1"});
    state_.ice_servers->try_lock().value()->assign({"stun:b.example", "stun:a.example"});
  }
  state_.public_host = "203.0.113.7";
  state_.capacity->store(80);
  JsonValue t = get_both("/topology", "/v1/system/topology");
  EXPECT_EQ(t.find("public_api_addr")->as_string(), "203.0.113.7");
  EXPECT_EQ(t.find("kovra_ws_multiaddr")->as_string(), "/ip4/203.0.113.7/tcp/4101/ws/p2p/12D3KooWSelf");
  // The test stores neither of the next two addresses, so they are built from the public host and
  // the peer id, on UDP port 9090 for webrtc-direct and 9092 for quic-v1.
  EXPECT_EQ(t.find("kovra_webrtc_multiaddr")->as_string(), "/ip4/203.0.113.7/udp/9090/webrtc-direct/p2p/12D3KooWSelf");
  EXPECT_EQ(t.find("kovra_quic_multiaddr")->as_string(), "/ip4/203.0.113.7/udp/9092/quic-v1/p2p/12D3KooWSelf");
  // Of the two stored entries the loopback one is gone and the one on tcp/4001 stays first. Three
  // more follow: the ws address without its peer id, the TCP address with the peer id, and the
  // QUIC address without it. The webrtc-direct address is not in the list.
  EXPECT_EQ(t.find("listen_addrs")->to_compact(),
            R"(["/ip4/203.0.113.7/tcp/4001","/ip4/203.0.113.7/tcp/4101/ws","/ip4/203.0.113.7/tcp/4001/p2p/12D3KooWSelf",)"
            R"("/ip4/203.0.113.7/udp/9092/quic-v1"])");
  // The servers keep the order they were given in, b before a; sorting applies to object keys
  // only.
  EXPECT_EQ(t.find("ice_servers")->to_compact(), R"(["stun:b.example","stun:a.example"])");
  EXPECT_EQ(t.find("known_peer_count")->as_u64(), 1u);
  EXPECT_EQ(t.find("capacity")->as_u64(), 80u);
  EXPECT_TRUE(t.find("public_api")->as_bool());
  EXPECT_EQ(parse_json(fetch(port(), verb::get, "/connectivity").body()).find("public_api_addr")->as_string(),
            "198.51.100.9");
}

TEST_F(NodeInfoRoutes, PeersListsEveryConnectedPeer) {
  EXPECT_EQ(fetch(port(), verb::get, "/peers").body(), R"({"count":0,"peers":[]})");
  {
    auto peers = state_.peers->try_lock().value();
    peers->emplace("12D3KooWA", peer("12D3KooWA", false));
    peers->emplace("12D3KooWB", peer("12D3KooWB", true));
  }
  JsonValue p = get_both("/peers", "/v1/system/peers");
  EXPECT_EQ(p.find("count")->as_u64(), 2u);
  const auto& list = p.find("peers")->as_array();
  ASSERT_EQ(list.size(), 2u);
  // Indexed by id so the checks do not lean on the order in which the peer map hands out its
  // entries.
  std::map<std::string, std::string> by_id;
  for (const JsonValue& e : list) by_id[e.find("peer_id")->as_string()] = e.to_compact();
  EXPECT_EQ(by_id["12D3KooWA"],
            R"({"addrs":["/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWA"],"connected_at":1700000000000,)"
            R"("handshake_failures":2,"last_seen_at":1700000005000,"peer_id":"12D3KooWA","verified":false})");
  EXPECT_NE(by_id["12D3KooWB"].find(R"("verified":true)"), std::string::npos);
}

}  // namespace node_info_routes_test
}  // namespace kovra::api
