/*
 * Pins down the text format of the peer list, the rules for editing it, the file round trip and
 * the exact topology document. The list tests work on plain vectors and strings, the file test on
 * a directory of its own, and the topology tests fill a record by hand and compare the resulting
 * JSON. Expected texts are written out in full, so a change in key names or layout shows up here.
 */
#include "main/peer_files.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "node/test_dir.h"

namespace kovra::daemon {
namespace peer_files_test {

using List = std::vector<std::string>;

TEST(KnownPeersFile, DocumentLayout) {
  EXPECT_EQ(known_peers_document({"/a", "/b"}), "{\n  \"peers\": [\n    \"/a\",\n    \"/b\"\n  ]\n}");
}

// An unknown key is skipped, but a missing "peers", a number among the addresses or text after the
// closing brace refuses the whole document.
TEST(KnownPeersFile, Reading) {
  struct Case {
    std::string text;
    // None means refused; an empty list is a valid document that names no peers.
    std::optional<List> want;
  } cases[] = {
      {R"({"peers":["/a","/b","/a"]})", List{"/a", "/b"}},
      {R"({"other":1,"peers":[]})", List{}},
      {R"({"peers":["/a"],"peers":["/b"]})", std::nullopt},
      {R"({"peers":[1]})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"peers":["/a"]} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_known_peers(c.text), c.want) << c.text;
}

TEST(KnownPeersFile, ListIsBoundedOldestFirstOut) {
  List list;
  EXPECT_TRUE(remember_known_peer(list, "/first"));
  EXPECT_FALSE(remember_known_peer(list, "/first"));
  // With "/first" already in, these 1024 additions make 1025, so exactly one entry has to give
  // way, and it is "/first".
  for (std::size_t i = 0; i < kMaxKnownPeers; ++i) remember_known_peer(list, "/n/" + std::to_string(i));
  ASSERT_EQ(list.size(), kMaxKnownPeers);
  EXPECT_EQ(list.front(), "/n/0");
  EXPECT_EQ(list.back(), "/n/" + std::to_string(kMaxKnownPeers - 1));
}

// The list starts with one foreign entry and two of this peer's, so each step shows both what is
// replaced and what is left alone.
TEST(KnownPeersFile, APeersReportReplacesItsEarlierOne) {
  const std::string p = "/p2p/12D3KooWPeer";
  auto at = [&](int port) { return "/ip4/127.0.0.1/tcp/" + std::to_string(port) + p; };
  List list{"/ip4/10.0.0.1/tcp/1/p2p/12D3KooWOther", at(1), at(2)};

  // Hundreds reported: only the first few are kept, the rest never listed.
  List many;
  // Ports 2 to 399 make 398 addresses. The first of them is already listed, which tests that a
  // kept entry is neither moved nor added twice.
  for (int port = 2; port < 400; ++port) many.push_back(at(port));
  EXPECT_TRUE(replace_known_peer_addrs(list, p, many));
  List expected{"/ip4/10.0.0.1/tcp/1/p2p/12D3KooWOther", at(2)};
  // Port 2 is already in expected and counts towards the limit, so the loop adds one fewer than
  // kMaxKnownAddrsPerPeer.
  for (int port = 3; port < 2 + static_cast<int>(kMaxKnownAddrsPerPeer); ++port) expected.push_back(at(port));
  EXPECT_EQ(list, expected) << "at(1) was not reported again; at(2) keeps its place";

  // The next report replaces the whole earlier one; other peers stay.
  EXPECT_TRUE(replace_known_peer_addrs(list, p, {at(9000)}));
  EXPECT_EQ(list, (List{"/ip4/10.0.0.1/tcp/1/p2p/12D3KooWOther", at(9000)}));
  // The same report again erases nothing and appends nothing, so it must not count as a change.
  EXPECT_FALSE(replace_known_peer_addrs(list, p, {at(9000)}));

  // Other peers' entries sharing a prefix of the id are not this peer's.
  List similar{"/ip4/1.1.1.1/tcp/1/p2p/12D3KooWPeerX"};
  // An empty report would erase every entry that matched, so the survivor proves that the suffix
  // has to reach the end of the address.
  EXPECT_FALSE(replace_known_peer_addrs(similar, p, {}));
  EXPECT_EQ(similar.size(), 1u);
}

class PeerFiles : public node::TempDirTest {};

TEST_F(PeerFiles, BothFilesRoundTripAndReplaceWhole) {
  auto path = dir_ / "known_peers.json";
  EXPECT_EQ(read_known_peers_file(path), List{});  // missing
  ASSERT_TRUE(write_known_peers_file(path, {"/a", "/b", "/c"}).ok());
  // The second list is shorter than the first, so anything left over from the earlier content
  // would show in the next read.
  ASSERT_TRUE(write_known_peers_file(path, {"/z"}).ok());
  EXPECT_EQ(read_known_peers_file(path), List{"/z"});
  std::vector<std::string> warnings;
  // The sink refers to the local vector, so it has to be taken out before the test returns. Only
  // non-fatal checks stand in between, as a failed ASSERT here would leave it installed.
  log::set_sink([&](std::string_view line) {
    if (line.find("\"level\":\"WARN\"") != std::string_view::npos) warnings.emplace_back(line);
  });
  write("bad.json", "{\"peers\": [");
  EXPECT_EQ(read_known_peers_file(dir_ / "bad.json"), List{});
  // The JSON is complete this time; only the byte 0xFF, which never occurs in valid UTF-8, makes
  // it unacceptable.
  write("bad.json", "{\"peers\": [\"\xff\"]}");
  EXPECT_EQ(read_known_peers_file(dir_ / "bad.json"), List{});
  EXPECT_EQ(read_known_peers_file(dir_ / "absent.json"), List{});
  log::set_sink({});
  // One warning for each bad read, naming the file; none for a missing one.
  ASSERT_EQ(warnings.size(), 2u);
  for (const std::string& w : warnings) {
    EXPECT_NE(w.find("\"path\":\"" + (dir_ / "bad.json").string() + "\""), std::string::npos) << w;
  }
  EXPECT_NE(warnings[0].find("ignoring a known peers file that does not parse"), std::string::npos) << warnings[0];
  // Nothing is left behind but the two files.
  std::size_t entries = 0;
  // The two are known_peers.json and bad.json, each written twice under one name; reading
  // absent.json must not create it.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(TopologyDocument, OwnAddressesWithoutPublicApi) {
  api::NodeTopology t;
  t.kovra_peer_id = "12D3KooWPeer";
  t.listen_addrs = {"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/tcp/4101/ws"};
  t.kovra_ws_multiaddr = "/ip4/127.0.0.1/tcp/4101/ws/p2p/12D3KooWPeer";
  t.public_api_addr = "/ip4/5.6.7.8/tcp/4001/p2p/12D3KooWPeer";
  t.contribute = true;
  // With no public host, the record's own public_api_addr passes through unchanged, and addresses
  // the node does not have appear as null instead of being left out. The latency reads 0.0 because
  // it is written as a double.
  EXPECT_EQ(build_topology_document(t, std::nullopt, 4001, 9090, 9092).to_compact(),
            R"({"capacity":100,"contribute":true,"kovra_peer_id":"12D3KooWPeer","kovra_quic_multiaddr":null,)"
            R"("kovra_webrtc_multiaddr":null,"kovra_ws_multiaddr":"/ip4/127.0.0.1/tcp/4101/ws/p2p/12D3KooWPeer",)"
            R"("latency_ms":0.0,"listen_addrs":["/ip4/127.0.0.1/tcp/4001","/ip4/127.0.0.1/tcp/4101/ws"],)"
            R"("load":0,"public_api":false,"public_api_addr":"/ip4/5.6.7.8/tcp/4001/p2p/12D3KooWPeer",)"
            R"("relay_server":false})");
}

TEST(TopologyDocument, PublicApiRewritesOntoTheHost) {
  api::NodeTopology t;
  t.kovra_peer_id = "P";
  t.public_api = true;
  t.listen_addrs = {"/ip4/127.0.0.1/tcp/4001", "/ip4/8.8.4.4/tcp/4001"};
  t.kovra_ws_multiaddr = "/ip4/127.0.0.1/tcp/4101/ws/p2p/P";
  // The host is a name, so the rewritten addresses start with /dns4. The 9092 and 9090 expected
  // below are the QUIC and WebRTC port arguments.
  json::JsonValue doc = build_topology_document(t, std::string("node.example"), 4001, 9090, 9092);
  EXPECT_EQ(doc.find("kovra_ws_multiaddr")->as_string(), "/dns4/node.example/tcp/4101/ws/p2p/P");
  EXPECT_EQ(doc.find("kovra_quic_multiaddr")->as_string(), "/dns4/node.example/udp/9092/quic-v1/p2p/P");
  EXPECT_EQ(doc.find("kovra_webrtc_multiaddr")->as_string(), "/dns4/node.example/udp/9090/webrtc-direct/p2p/P");
  EXPECT_EQ(doc.find("public_api_addr")->as_string(), "node.example");
  EXPECT_EQ(doc.find("listen_addrs")->to_compact(),
            R"(["/ip4/8.8.4.4/tcp/4001","/dns4/node.example/tcp/4101/ws","/dns4/node.example/tcp/4001/p2p/P",)"
            R"("/dns4/node.example/udp/9092/quic-v1"])");
}

}  // namespace peer_files_test
}  // namespace kovra::daemon
