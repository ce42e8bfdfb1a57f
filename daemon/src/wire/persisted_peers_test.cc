/*
 * Pins the exact text of the peer file and the exact error texts of its reader, and checks that a
 * written record reads back equal.
 */
#include "wire/persisted_peers.h"

#include <gtest/gtest.h>

namespace kovra::wire {
namespace persisted_peers_test {

// Folds success and failure into one string, so that a case needs a single comparison.
std::string peers_error(std::string_view in) {
  auto r = read_persisted_peers(in);
  return r.ok() ? "<ok>" : r.error().text();
}

TEST(PersistedPeers, FileText) {
  EXPECT_EQ(persisted_peers_file_text({{"a", "b"}}), "{\n  \"peers\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  EXPECT_EQ(persisted_peers_file_text({}), "{\n  \"peers\": []\n}");
  PersistedPeers p{{"/ip4/127.0.0.1/tcp/4001", "/ip4/1.2.3.4/udp/9092/quic-v1"}};
  auto back = read_persisted_peers(persisted_peers_file_text(p));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);
}

TEST(PersistedPeers, Reads) {
  EXPECT_EQ(peers_error(R"({"peers": []})"), "<ok>");
  // A record may also come as an array of its fields in schema order: the outer array is the
  // record, the inner one is `peers`.
  EXPECT_EQ(peers_error(R"([["a", "b"]])"), "<ok>");
  EXPECT_EQ(read_persisted_peers(R"([["a", "a"]])")->peers.size(), 2u);
  EXPECT_EQ(peers_error("{}"), "missing field `peers` at line 1 column 2");
  // Column 21 is the closing quote of the second key, so a duplicate fails before its value is
  // read.
  EXPECT_EQ(peers_error(R"({"peers": [], "peers": []})"), "duplicate field `peers` at line 1 column 21");
  EXPECT_EQ(peers_error("[]"), "invalid length 0, expected struct PersistedPeers with 1 element at line 1 column 2");
  EXPECT_EQ(peers_error(R"({"peers": [1]})"), "invalid type: integer `1`, expected a string at line 1 column 12");
  EXPECT_EQ(peers_error(R"({"peers": "a"})"), R"(invalid type: string "a", expected a sequence at line 1 column 13)");
  EXPECT_EQ(peers_error("5"), "invalid type: integer `5`, expected struct PersistedPeers at line 1 column 1");
  EXPECT_EQ(peers_error(R"({"peers": []} x)"), "trailing characters at line 1 column 15");
  EXPECT_EQ(peers_error(""), "EOF while parsing a value at line 1 column 0");
}

}  // namespace persisted_peers_test
}  // namespace kovra::wire
