// Several real kovra-daemon processes on loopback, each with its own data
// folder and ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/clock.h"
#include "core/hex.h"
#include "ledger/state/credit_tx.h"
#include "ledger/state/credit_tx_json.h"
#include "main/testing/gossip_peer.h"
#include "main/testing/node_http.h"
#include "main/testing/node_process.h"
#include "network/obfuscation.h"
#include "network/tensor_json.h"
#include "network/tensor_wire.h"
#include "node/signed_envelope.h"
#include "node/signing_key.h"
#include "p2p/mdns/test_netns.h"
#include "codec/json/record.h"
#include "wire/work.h"

namespace kovra::daemon::testing {
namespace node_network_test {

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class NodeNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-node-net-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Starts node and waits until it is running (its banner is out) and has
  // written its topology; its peer id.
  std::string start_and_identify(NodeProcess& node, const std::vector<std::string>& args) {
    node.start(args);
    if (!node.wait_for_text("Kovra Daemon  v")) return "";
    std::string id;
    node.wait_for([&](const std::string&) {
      id = json_string_field(slurp(node.data_dir() / "topology.json"), "kovra_peer_id");
      return !id.empty();
    });
    return id;
  }

  // The arguments of a node that bootstraps from `seed` and re-dials every second.
  static std::vector<std::string> bootstrapped_from(const std::string& seed, const NodePorts& p) {
    std::vector<std::string> args = p.args();
    args.insert(args.end(), {"--bootstrap-node", seed, "--reconnect-seconds", "1"});
    return args;
  }

  // Starts a, then b and c bootstrapped from it; empty ids when a start failed.
  struct Three {
    std::string a_id, b_id, c_id, a_addr;
  };
  Three start_three(NodeProcess& a, NodeProcess& b, NodeProcess& c, const NodePorts& pa, const NodePorts& pb,
                    const NodePorts& pc) {
    Three t;
    t.a_id = start_and_identify(a, pa.args());
    if (t.a_id.empty()) return t;
    t.a_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(pa.tcp) + "/p2p/" + t.a_id;
    t.b_id = start_and_identify(b, bootstrapped_from(t.a_addr, pb));
    t.c_id = start_and_identify(c, bootstrapped_from(t.a_addr, pc));
    return t;
  }

  std::filesystem::path root_;
};

TEST_F(NodeNetwork, ThreeNodesConnectRememberPeersAndRedialAfterRestart) {
  NodeProcess a(root_ / "a"), b(root_ / "b"), c(root_ / "c");
  NodePorts pa = NodePorts::pick(), pb = NodePorts::pick(), pc = NodePorts::pick();
  const auto [a_id, b_id, c_id, a_addr] = start_three(a, b, c, pa, pb, pc);
  ASSERT_FALSE(a_id.empty()) << a.out() << a.err();
  ASSERT_FALSE(b_id.empty());
  ASSERT_FALSE(c_id.empty());
  EXPECT_NE(b_id, c_id);

  // Both reach the first node, and it sees both.
  for (auto* n : {&b, &c}) {
    ASSERT_TRUE(n->wait_for_text("\"message\":\"peer connected\",\"peer_id\":\"" + a_id + "\"")) << n->out();
  }
  ASSERT_TRUE(a.wait_for([&](const std::string& out) {
    return out.find("\"peer connected\",\"peer_id\":\"" + b_id + "\"") != std::string::npos &&
           out.find("\"peer connected\",\"peer_id\":\"" + c_id + "\"") != std::string::npos;
  })) << a.out();

  // The dialled address is remembered; an accepted connection's send-back
  // port is not, so the first node learns only what identify told it.
  ASSERT_TRUE(b.wait_for([&](const std::string&) {
    return slurp(b.data_dir() / "known_peers.json").find(a_addr) != std::string::npos;
  })) << b.out();
  // Identify listen addresses carry the peer's id; a send-back address
  // (an ephemeral port without /p2p/) never enters the list.
  ASSERT_TRUE(a.wait_for([&](const std::string&) {
    return slurp(a.data_dir() / "known_peers.json").find("/p2p/" + b_id) != std::string::npos;
  })) << a.out();
  std::string a_known = slurp(a.data_dir() / "known_peers.json");
  for (std::size_t at = a_known.find("\"/ip4/"); at != std::string::npos; at = a_known.find("\"/ip4/", at + 1)) {
    std::string entry = a_known.substr(at, a_known.find('"', at + 1) - at);
    EXPECT_NE(entry.find("/p2p/"), std::string::npos) << entry;
  }

  // Start-up dials the first node from the bootstrap list, the first tick
  // and the DHT bootstrap at about the same time; once connected, the
  // one-second tick dials it no more.
  const std::string connected_to_a = "\"peer connected\",\"peer_id\":\"" + a_id + "\"";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::size_t settled = count_of(b.out(), connected_to_a);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(count_of(b.out(), connected_to_a), settled) << b.out();

  // A restart of the second node keeps its identity and finds the first
  // node again from known_peers.json alone.
  EXPECT_EQ(b.terminate(), 0) << b.err();
  ASSERT_TRUE(a.wait_for_text("\"peer disconnected\",\"peer_id\":\"" + b_id + "\"")) << a.out();
  std::vector<std::string> plain = pb.args();
  EXPECT_EQ(start_and_identify(b, plain), b_id);
  ASSERT_TRUE(b.wait_for_text("\"message\":\"peer connected\",\"peer_id\":\"" + a_id + "\"")) << b.out();

  for (auto* n : {&a, &b, &c}) EXPECT_EQ(n->terminate(), 0) << n->err();
}

// True once p holds the work request request_id that source published,
// as relayed to p by via (within 20 seconds).
bool work_arrives_via(GossipPeer& p, const std::string& topic, const std::string& request_id,
                      const std::string& source, const p2p::PeerId& via) {
  return eventually(
      [&] {
        for (const auto& m : p.received(topic)) {
          const std::string data(m.data.begin(), m.data.end());
          if (data.find("\"" + request_id + "\"") != std::string::npos && m.source.to_base58() == source &&
              m.propagation_source == via) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(20));
}

// The line of text that holds needle (empty when none does).
std::string line_with(const std::string& text, const std::string& needle) {
  const auto at = text.find(needle);
  if (at == std::string::npos) return "";
  const auto begin = text.rfind('\n', at);
  const auto end = text.find('\n', at);
  return text.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1);
}

// A second node knows the first only by its QUIC address; a peer of our
// own stack reaches the second node over QUIC too, and gossip published at
// the first node crosses both QUIC connections.
TEST_F(NodeNetwork, TwoNodesConnectAndGossipOverQuic) {
  const std::string kWork = "kovra-work";
  NodeProcess a(root_ / "a"), b(root_ / "b");
  NodePorts pa = NodePorts::pick(), pb = NodePorts::pick();
  const std::string a_id = start_and_identify(a, pa.args());
  ASSERT_FALSE(a_id.empty()) << a.out() << a.err();
  const std::string a_quic = "/ip4/127.0.0.1/udp/" + std::to_string(pa.quic) + "/quic-v1/p2p/" + a_id;
  const std::string b_id = start_and_identify(b, bootstrapped_from(a_quic, pb));
  ASSERT_FALSE(b_id.empty()) << b.out() << b.err();
  const std::string connected = "\"peer connected\",\"peer_id\":\"" + a_id + "\"";
  ASSERT_TRUE(b.wait_for_text(connected)) << b.out();
  EXPECT_NE(line_with(b.out(), connected).find("/quic-v1"), std::string::npos) << line_with(b.out(), connected);
  ASSERT_TRUE(a.wait_for_text("\"peer connected\",\"peer_id\":\"" + b_id + "\"")) << a.out();

  GossipPeer p({kWork});
  const p2p::PeerId b_peer = p2p::PeerId::parse(b_id).value();
  ASSERT_TRUE(p.dial("/ip4/127.0.0.1/udp/" + std::to_string(pb.quic) + "/quic-v1/p2p/" + b_id));
  ASSERT_TRUE(eventually([&] { return p.meshed_with(b_peer, kWork); }, std::chrono::seconds(20)));
  const std::string work = R"({"request_id":"w-quic-1","prompt_context":"draft this","min_tokens":4})";
  auto [status, answer] = http_request(pa.control, boost::beast::http::verb::post, "/broadcast-work", work);
  ASSERT_EQ(status, 200u) << answer;
  ASSERT_TRUE(work_arrives_via(p, kWork, "w-quic-1", a_id, b_peer)) << a.out() << b.out();
  for (auto* n : {&a, &b}) EXPECT_EQ(n->terminate(), 0) << n->err();
}

// Whether a TCP connection to addr:port is accepted within `limit`, from
// the calling thread's network namespace.
bool tcp_connects(const std::string& addr, uint16_t port, std::chrono::milliseconds limit) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    connected = poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  close(fd);
  return connected;
}

// A socket bound to port on every address of the calling thread's
// namespace: a TCP listener, or a UDP socket.
int bound_socket(int type, uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      (type == SOCK_STREAM && listen(fd, 4) != 0)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Whether a datagram sent to addr:port reaches `receiver` within two seconds.
bool udp_arrives(const std::string& addr, uint16_t port, int receiver) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
  const char ping[] = "probe";
  const bool sent = fd >= 0 && sendto(fd, ping, sizeof ping, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0;
  if (fd >= 0) close(fd);
  pollfd p{receiver, POLLIN, 0};
  char got[16];
  return sent && poll(&p, 1, 2000) == 1 && recv(receiver, got, sizeof got, 0) == static_cast<ssize_t>(sizeof ping);
}

// Two nodes on two hosts (network namespaces joined by a veth pair) whose
// libp2p TCP and WebSocket ports are cut off: each host drops every TCP
// segment that arrives for them, so only QUIC can join the nodes.
// The second knows the first by its QUIC address; a peer of our own stack
// beside the second node watches gossip published at the first cross both
// QUIC connections, and no connection of either node is anything but QUIC.
TEST_F(NodeNetwork, TwoNodesGossipOverQuicWithTheirTcpAndWebSocketPortsDropped) {
  const std::string kWork = "kovra-work";
  p2p::mdns::testing::NetnsPair link;
  if (!link.ok()) GTEST_SKIP() << "no network namespaces here: " << link.error();
  const std::string host[2] = {"10.77.0.1", "10.77.0.2"};
  // Fresh namespaces: every port is free there.
  NodePorts pa{4011, 4012, 4001, 4013}, pb{4021, 4022, 4002, 4023};
  constexpr uint16_t kProbe = 4500, kOpen = 4501;
  // Each host blackholes inbound TCP to its own libp2p ports, and to a
  // probe port, with routing rules ahead of its local table.
  const std::vector<int> dropped[2] = {{int{pa.tcp}, pa.tcp + 100, int{kProbe}}, {int{pb.tcp}, pb.tcp + 100}};
  for (int side : {0, 1}) {
    const std::string ip = "ip -n " + link.name(side) + " rule ";
    std::vector<std::string> steps;
    for (int port : dropped[side]) steps.push_back(ip + "add pref 10 ipproto tcp dport " + std::to_string(port) + " blackhole");
    steps.push_back(ip + "add pref 100 lookup local");
    steps.push_back(ip + "del pref 0 lookup local");
    for (const std::string& step : steps) {
      if (std::system((step + " >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "`" << step << "` failed";
    }
  }

  // The rules work: across the link a TCP listener on a dropped port is
  // out of reach while one on another port, and UDP to the dropped port,
  // are not.
  const int listeners[2] = {link.in(0, [&] { return bound_socket(SOCK_STREAM, kProbe); }),
                            link.in(0, [&] { return bound_socket(SOCK_STREAM, kOpen); })};
  const int udp = link.in(0, [&] { return bound_socket(SOCK_DGRAM, kProbe); });
  ASSERT_TRUE(listeners[0] >= 0 && listeners[1] >= 0 && udp >= 0);
  const auto limit = std::chrono::milliseconds(1500);
  EXPECT_TRUE(link.in(1, [&] { return tcp_connects(host[0], kOpen, std::chrono::seconds(10)); }));
  EXPECT_FALSE(link.in(1, [&] { return tcp_connects(host[0], kProbe, limit); }));
  EXPECT_TRUE(link.in(1, [&] { return udp_arrives(host[0], kProbe, udp); }));
  for (int fd : {listeners[0], listeners[1], udp}) close(fd);

  NodeProcess a(root_ / "a"), b(root_ / "b");
  link.in(0, [&] {
    a.start(pa.args());
    return 0;
  });
  std::string a_id;
  ASSERT_TRUE(eventually(
      [&] { return !(a_id = json_string_field(slurp(a.data_dir() / "topology.json"), "kovra_peer_id")).empty(); },
      std::chrono::seconds(20)))
      << a.out() << a.err();
  // The node listens there, yet nothing reaches it over TCP from the other host.
  ASSERT_TRUE(a.wait_for_text("/tcp/" + std::to_string(pa.tcp + 100) + "/ws")) << a.out();
  EXPECT_FALSE(link.in(1, [&] { return tcp_connects(host[0], pa.tcp, limit); }));
  EXPECT_FALSE(link.in(1, [&] { return tcp_connects(host[0], pa.tcp + 100, limit); }));

  const std::string a_quic = "/ip4/" + host[0] + "/udp/" + std::to_string(pa.quic) + "/quic-v1/p2p/" + a_id;
  link.in(1, [&] {
    b.start(bootstrapped_from(a_quic, pb));
    return 0;
  });
  std::string b_id;
  ASSERT_TRUE(eventually(
      [&] { return !(b_id = json_string_field(slurp(b.data_dir() / "topology.json"), "kovra_peer_id")).empty(); },
      std::chrono::seconds(20)))
      << b.out() << b.err();
  ASSERT_TRUE(b.wait_for_text("\"peer connected\",\"peer_id\":\"" + a_id + "\"")) << b.out();
  ASSERT_TRUE(a.wait_for_text("\"peer connected\",\"peer_id\":\"" + b_id + "\"")) << a.out();

  // P runs its thread, and so all its sockets, on the second host.
  auto p = link.in(1, [&] { return std::make_unique<GossipPeer>(std::vector<std::string>{kWork}); });
  const p2p::PeerId b_peer = p2p::PeerId::parse(b_id).value();
  ASSERT_TRUE(p->dial("/ip4/127.0.0.1/udp/" + std::to_string(pb.quic) + "/quic-v1/p2p/" + b_id));
  ASSERT_TRUE(eventually([&] { return p->meshed_with(b_peer, kWork); }, std::chrono::seconds(20)));
  const std::string work = R"({"request_id":"w-quic-only","prompt_context":"draft this","min_tokens":4})";
  auto [status, answer] =
      link.in(0, [&] { return http_request(pa.control, boost::beast::http::verb::post, "/broadcast-work", work); });
  ASSERT_EQ(status, 200u) << answer;
  ASSERT_TRUE(work_arrives_via(*p, kWork, "w-quic-only", a_id, b_peer)) << a.out() << b.out();

  // Both nodes tried the TCP and WebSocket addresses identify gave them
  // as they liked; every connection either made is a QUIC one.
  for (auto* n : {&a, &b}) {
    const std::string out = n->out();
    std::size_t connections = 0;
    for (auto at = out.find("\"peer connected\""); at != std::string::npos;
         at = out.find("\"peer connected\"", at + 1)) {
      const std::string line = line_with(out.substr(at), "\"peer connected\"");
      EXPECT_NE(line.find("/quic-v1"), std::string::npos) << line;
      EXPECT_EQ(line.find("/tcp/"), std::string::npos) << line;
      ++connections;
    }
    EXPECT_GE(connections, 1u);
  }
  p.reset();
  for (auto* n : {&a, &b}) EXPECT_EQ(n->terminate(), 0) << n->err();
}

// Three nodes and a peer of our own stack (P, connected to the second node
// only) that watches the mesh and plays a client of the control protocol,
// a scout and a remote ledger.
TEST_F(NodeNetwork, ThreeNodesHandshakeGossipWorkAndConvergeTheirLedgers) {
  const std::string kWork = "kovra-work", kResult = "kovra-work-result", kLedger = "kovra-ledger-tx",
                    kLayers = "kovra-layer-announcements";
  NodeProcess a(root_ / "a"), b(root_ / "b"), c(root_ / "c");
  NodePorts pa = NodePorts::pick(), pb = NodePorts::pick(), pc = NodePorts::pick();
  const auto [a_id, b_id, c_id, a_addr] = start_three(a, b, c, pa, pb, pc);
  ASSERT_FALSE(a_id.empty()) << a.out() << a.err();
  ASSERT_FALSE(b_id.empty() || c_id.empty()) << b.err() << c.err();

  // Handshake: the first node answers each newcomer's PING, and each
  // newcomer takes the PONG (which marks the first node verified).
  ASSERT_TRUE(a.wait_for([&](const std::string& out) {
    return out.find("\"PING → PONG\",\"peer\":\"" + b_id + "\"") != std::string::npos &&
           out.find("\"PING → PONG\",\"peer\":\"" + c_id + "\"") != std::string::npos;
  })) << a.out();
  for (auto* n : {&b, &c}) {
    ASSERT_TRUE(n->wait_for_text("\"handshake response\",\"peer\":\"" + a_id + "\",\"kind\":\"PONG\"")) << n->out();
  }

  GossipPeer p({kWork, kResult, kLedger, kLayers});
  const p2p::PeerId b_peer = p2p::PeerId::parse(b_id).value();
  ASSERT_TRUE(p.dial("/ip4/127.0.0.1/tcp/" + std::to_string(pb.tcp) + "/p2p/" + b_id));
  ASSERT_TRUE(eventually([&] { return p.meshed_with(b_peer, kWork) && p.meshed_with(b_peer, kLayers); },
                         std::chrono::seconds(20)));

  // A work request given to the first node's HTTP route reaches P through
  // the second node: it was gossiped, not sent to P directly.
  const std::string work = R"({"request_id":"w-net-1","prompt_context":"draft this","min_tokens":4})";
  auto [status, answer] = http_request(pa.control, boost::beast::http::verb::post, "/broadcast-work", work);
  ASSERT_EQ(status, 200u) << answer;
  ASSERT_TRUE(work_arrives_via(p, kWork, "w-net-1", a_id, b_peer)) << a.out();

  // The control protocol: P hands the second node work requests directly;
  // it publishes the valid one (P, a subscriber, then gets it from it) and
  // says why it refused the other.
  struct ControlCase {
    wire::WorkRequest request;
    std::string answer;
    bool published;
  };
  const ControlCase control_cases[] = {
      {{"w-ctl-1", "draft this", 4, std::nullopt}, "published kovra-work", true},
      {{"w-ctl-2", "draft this", 0, std::nullopt}, "rejected: min_tokens must be in range 1..=1024", false},
  };
  for (const ControlCase& cc : control_cases) {
    const auto id = p.send_control(b_peer, cc.request);
    std::optional<std::string> got;
    ASSERT_TRUE(eventually([&] { return (got = p.control_answer(id)).has_value(); }, std::chrono::seconds(15)));
    EXPECT_EQ(*got, cc.answer);
  }
  ASSERT_TRUE(b.wait_for_text("\"work request via req/resp -> publishing to gossipsub\",\"id\":\"w-ctl-2\"")) << b.out();
  auto published_by_b = [&](const std::string& request_id) {
    for (const auto& m : p.received(kWork)) {
      const std::string data(m.data.begin(), m.data.end());
      if (data.find("\"" + request_id + "\"") != std::string::npos && m.source == b_peer) return true;
    }
    return false;
  };
  for (const ControlCase& cc : control_cases) {
    const bool seen = eventually([&] { return published_by_b(cc.request.request_id); },
                                 std::chrono::seconds(cc.published ? 10 : 1));
    EXPECT_EQ(seen, cc.published) << cc.request.request_id;
  }

  // A scout's signed answer, published by P, is taken in by every node.
  node::NodeSigningKey scout = node::generate_signing_key();
  wire::WorkResponse result{"w-net-1", p.peer_id().to_base58(), {"drafted"}, 3.5f, now_ms()};
  const std::string signed_result = json::write_json_compact(node::sign_envelope(result, scout, 1, now_ms()));
  ASSERT_TRUE(eventually([&] { return p.publish(kResult, signed_result).ok(); }, std::chrono::seconds(10)));
  for (auto* n : {&a, &b, &c}) {
    EXPECT_TRUE(n->wait_for_text("\"received WorkResponse via gossipsub\",\"request_id\":\"w-net-1\"")) << n->out();
  }
  // The client that gave the first node the work collects the answer, once.
  const std::string collected =
      R"({"result":{"created_at_ms":)" + std::to_string(static_cast<uint64_t>(*result.created_at_ms)) +
      R"(,"draft_tokens":["drafted"],"latency_ms":3.5,"peer_id":")" + result.peer_id + R"(","request_id":"w-net-1"}})";
  EXPECT_EQ(http_request(pa.control, boost::beast::http::verb::get, "/pop-result?request_id=w-net-1").second,
            collected);
  EXPECT_EQ(http_request(pa.control, boost::beast::http::verb::get, "/pop-result?request_id=w-net-1").second,
            R"({"result":null})");

  // The third node goes offline; a credit transaction spreads to the other
  // two by gossip. Back online, the third catches up through ledger sync.
  EXPECT_EQ(c.terminate(), 0) << c.err();
  const std::string empty_head = ledger_head_of(c);
  node::NodeSigningKey payer = node::generate_signing_key();
  for (uint64_t nonce = 1; nonce <= 2; ++nonce) {
    auto tx = ledger::ComputeCreditTx::new_signed(payer.seed, node::wallet_address_from_key(payer), "bob", 1,
                                                  "r-net", "s", nonce, now_ms());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(eventually([&] { return p.publish(kLedger, ledger::to_gossip_json(*tx)).ok(); },
                           std::chrono::seconds(10)));
  }
  ASSERT_TRUE(eventually([&] { return ledger_head_of(a).rfind("\"height\": 2", 0) == 0; }, std::chrono::seconds(20)))
      << ledger_head_of(a);
  ASSERT_TRUE(eventually([&] { return ledger_head_of(b) == ledger_head_of(a); }, std::chrono::seconds(20)));
  const std::string head = ledger_head_of(a);
  EXPECT_EQ(ledger_head_of(c), empty_head);
  EXPECT_EQ(start_and_identify(c, bootstrapped_from(a_addr, pc)), c_id);  // same identity after the restart
  ASSERT_TRUE(eventually([&] { return ledger_head_of(c) == head; }, std::chrono::seconds(30))) << c.out();

  // Every node announces its layers on the maintenance tick; the first
  // node's announcements reach P through the second.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& m : p.received(kLayers)) {
          if (m.source.to_base58() == a_id && m.propagation_source == b_peer) return true;
        }
        return false;
      },
      std::chrono::seconds(45)));

  // A restart reloads the ledger from its files (the summary file is
  // written anew from them), even with no peer to sync from.
  for (auto* n : {&a, &b}) EXPECT_EQ(n->terminate(), 0) << n->err();
  EXPECT_EQ(c.terminate(), 0) << c.err();
  std::filesystem::remove(c.data_dir() / "ledger.meta.json");
  EXPECT_EQ(start_and_identify(c, pc.args()), c_id);
  EXPECT_TRUE(eventually([&] { return ledger_head_of(c) == head; }, std::chrono::seconds(20)));
  EXPECT_EQ(c.terminate(), 0) << c.err();
}

// The forward pipeline across three nodes: the first (layer 0) forwards
// to the hosts of the next layer that it learnt from their announcements,
// the hosts answer, the first node's race takes the first answer, pays the
// winner one credit that every ledger takes in, and hands the result to
// the client. The last race is served by a browser layer on the second
// node, played here by a plain HTTP client with the session key.
TEST_F(NodeNetwork, ForwardPassesRaceToNextLayerHostsPayTheWinnersAndReachABrowserLayer) {
  using boost::beast::http::verb;
  NodeProcess a(root_ / "a"), b(root_ / "b"), c(root_ / "c");
  NodePorts pa = NodePorts::pick(), pb = NodePorts::pick(), pc = NodePorts::pick();
  auto hosting = [](std::vector<std::string> args, const char* layer) {
    args.insert(args.end(), {"--layer-start", layer, "--layer-end", layer});
    return args;
  };
  std::vector<std::string> a_args = hosting(pa.args(), "0");
  // A slow test machine must not lose the browser's race to the clock.
  a_args.insert(a_args.end(), {"--race-timeout-ms", "60000", "--reconnect-seconds", "1"});
  const std::string a_id = start_and_identify(a, a_args);
  ASSERT_FALSE(a_id.empty()) << a.out() << a.err();
  const std::string a_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(pa.tcp) + "/p2p/" + a_id;
  const std::string b_id = start_and_identify(b, hosting(bootstrapped_from(a_addr, pb), "1"));
  const std::string c_id = start_and_identify(c, hosting(bootstrapped_from(a_addr, pc), "2"));
  ASSERT_FALSE(b_id.empty() || c_id.empty()) << b.err() << c.err();

  // The first node learns the hosts of layers 1 and 2 from their announcements.
  auto next_hosts = [&](int current_layer) {
    return http_request(pa.control, verb::get, "/layers/next?current_layer=" + std::to_string(current_layer)).second;
  };
  ASSERT_TRUE(eventually([&] { return next_hosts(0).find(R"("peers":[")" + b_id + R"("])") != std::string::npos; },
                         std::chrono::seconds(90)))
      << next_hosts(0) << a.out();
  ASSERT_TRUE(eventually([&] { return next_hosts(1).find(R"("peers":[")" + c_id + R"("])") != std::string::npos; },
                         std::chrono::seconds(90)))
      << next_hosts(1);

  auto packet = [&](const std::string& step, network::TensorDtype format, std::optional<network::TensorChunkRef> chunk) {
    network::ForwardPassActivation p;
    p.request_id = "fp-1";
    p.step_id = step;
    p.source_peer_id = a_id;  // the hosts answer the peer named here
    p.tensor_name = "hidden";
    p.shape = {1, 4};
    p.format = format;
    p.chunk = std::move(chunk);
    return json::write_json_compact(p);
  };
  auto forward = [&](int current_layer, const std::string& packet_json) {
    return http_request(pa.control, verb::post, "/pipeline/forward",
                        R"({"current_layer":)" + std::to_string(current_layer) + R"(,"packet":)" + packet_json + "}");
  };
  auto pop_winner = [&](const std::string& step) {
    std::string winner;
    eventually(
        [&] {
          winner = json_string_field(
              http_request(pa.control, verb::get, "/pipeline/pop-forward-result?request_id=fp-1&step_id=" + step).second,
              "winner_peer_id");
          return !winner.empty();
        },
        std::chrono::seconds(30));
    return winner;
  };
  auto ledgers_agree_at = [&](int height) {
    const std::string head = ledger_head_of(a);
    return head.rfind("\"height\": " + std::to_string(height), 0) == 0 && ledger_head_of(b) == head &&
           ledger_head_of(c) == head;
  };

  const std::string queued = R"({"detail":"queued for pooled forward dispatch","ok":true})";
  EXPECT_EQ(forward(0, packet("s0", network::TensorDtype::Fp16, std::nullopt)), std::make_pair(200u, queued));
  EXPECT_EQ(pop_winner("s0"), b_id) << a.out() << b.out();
  ASSERT_TRUE(eventually([&] { return ledgers_agree_at(1); }, std::chrono::seconds(30)))
      << ledger_head_of(a) << " / " << ledger_head_of(b) << " / " << ledger_head_of(c);
  EXPECT_EQ(forward(1, packet("s1", network::TensorDtype::Fp16, std::nullopt)).second, queued);
  EXPECT_EQ(pop_winner("s1"), c_id) << a.out() << c.out();
  ASSERT_TRUE(eventually([&] { return ledgers_agree_at(2); }, std::chrono::seconds(30)));
  // Each result is handed out once.
  EXPECT_EQ(http_request(pa.control, verb::get, "/pipeline/pop-forward-result?request_id=fp-1").second,
            R"({"detail":"no completed race result available","ok":false})");

  // A browser registers with the second node; the next activation for it
  // waits, obfuscated, in that node's browser work queue.
  const std::string registered = http_request(pb.control, verb::post, "/browser-layer/register",
                                              R"({"layer_start":1,"layer_end":1,"profile":{"supports_webgpu":true}})")
                                     .second;
  const std::string session = json_string_field(registered, "session_id");
  const std::vector<uint8_t> key = hex_decode(json_string_field(registered, "obfuscation_key_hex")).value();
  ASSERT_EQ(key.size(), 32u) << registered;
  network::TensorWireFrame input{"hidden", {1, 4}, {1, 2, 3, 4, 5, 6, 7, 8}, 3};
  EXPECT_EQ(forward(0, packet("s-browser", network::TensorDtype::Quantized, network::tensor_wire_chunk(input).value()))
                .second,
            queued);
  std::string work;
  ASSERT_TRUE(eventually(
      [&] {
        work = http_request(pb.control, verb::get, "/browser-layer/work?session_id=" + session).second;
        return work.find(R"("work":)") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << work << b.out();
  EXPECT_EQ(json_string_field(work, "source_peer_id"), a_id);
  EXPECT_EQ(json_string_field(work, "step_id"), "s-browser");

  // The browser undoes the obfuscation, runs its layer (here: adds one to
  // every byte) and obfuscates its output under a nonce of its own.
  network::ObfuscationNonce in_nonce{}, out_nonce{};
  const std::vector<uint8_t> in_nonce_bytes = hex_decode(json_string_field(work, "nonce_hex")).value();
  ASSERT_EQ(in_nonce_bytes.size(), in_nonce.size());
  std::copy(in_nonce_bytes.begin(), in_nonce_bytes.end(), in_nonce.begin());
  std::vector<uint8_t> plain = network::obfuscate_tensor_bytes(
      key, in_nonce, hex_decode(json_string_field(work, "obfuscated_tensor_hex")).value());
  ASSERT_EQ(plain, input.payload);
  for (uint8_t& byte : plain) ++byte;
  out_nonce.fill(0x5a);
  const std::string submit = R"({"session_id":")" + session + R"(","work_id":")" + json_string_field(work, "work_id") +
                             R"(","request_id":"fp-1","step_id":"s-browser","source_peer_id":")" + a_id +
                             R"(","tensor_name":"hidden-out","dtype":3,"shape":[1,4],"nonce_hex":")" +
                             hex_encode(out_nonce) + R"(","obfuscated_tensor_hex":")" +
                             hex_encode(network::obfuscate_tensor_bytes(key, out_nonce, plain)) + R"("})";
  EXPECT_EQ(http_request(pb.control, verb::post, "/browser-layer/submit", submit).second,
            R"({"detail":"accepted browser activation result","ok":true})");
  // The second node hands the browser's answer back to the first, whose
  // race it wins for the second node, and the winner is paid.
  EXPECT_EQ(pop_winner("s-browser"), b_id) << a.out() << b.out();
  EXPECT_TRUE(eventually([&] { return ledgers_agree_at(3); }, std::chrono::seconds(30)))
      << ledger_head_of(a) << " / " << ledger_head_of(b) << " / " << ledger_head_of(c);

  for (auto* n : {&a, &b, &c}) EXPECT_EQ(n->terminate(), 0) << n->err();
}

// mDNS on: two nodes, each in a network namespace of its own joined by a
// veth pair (so nothing leaves the test), find each other with no
// bootstrap entry at all.
TEST_F(NodeNetwork, NodesOnOneLinkFindEachOtherByMdns) {
  p2p::mdns::testing::NetnsPair link;
  if (!link.ok()) GTEST_SKIP() << "no network namespaces here: " << link.error();
  NodeProcess a(root_ / "a"), b(root_ / "b");
  NodePorts ports = NodePorts::pick();
  for (auto* n : {&a, &b}) n->env()["KOVRA_MDNS"] = "on";
  link.in(0, [&] {
    a.start(ports.args());
    return 0;
  });
  link.in(1, [&] {
    b.start(ports.args());
    return 0;
  });
  std::string a_id, b_id;
  ASSERT_TRUE(eventually(
      [&] {
        a_id = json_string_field(slurp(a.data_dir() / "topology.json"), "kovra_peer_id");
        b_id = json_string_field(slurp(b.data_dir() / "topology.json"), "kovra_peer_id");
        return !a_id.empty() && !b_id.empty();
      },
      std::chrono::seconds(20)))
      << a.out() << a.err();
  const std::string tcp = "/tcp/" + std::to_string(ports.tcp);
  EXPECT_TRUE(a.wait_for_text("\"mDNS discovered peer\",\"peer_id\":\"" + b_id + "\",\"multiaddr\":\"/ip4/10.77.0.2" +
                              tcp))
      << a.out();
  EXPECT_TRUE(b.wait_for_text("\"mDNS discovered peer\",\"peer_id\":\"" + a_id + "\",\"multiaddr\":\"/ip4/10.77.0.1" +
                              tcp))
      << b.out();
  for (auto* n : {&a, &b}) EXPECT_EQ(n->terminate(), 0) << n->err();
}

}  // namespace node_network_test
}  // namespace kovra::daemon::testing
