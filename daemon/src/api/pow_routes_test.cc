// Proof of work as a client meets it: the real router on loopback, and a
// solver of the test's own (OpenSSL's SHA-256, not the node's) that finds
// a nonce for the challenge it was issued.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <string>

#include "api/control_router_test_support.h"
#include "api/http/test_client.h"
#include "core/clock.h"
#include "core/hex.h"
#include "codec/json/record.h"
#include "codec/json/value_reader.h"

namespace kovra::api {
namespace pow_routes_test {

using http::bhttp::status;
using http::bhttp::verb;
using http::testing::fetch;

struct Solution {
  uint64_t nonce = 0;
  std::string hash_hex;
};

unsigned zero_bits(const std::array<uint8_t, 32>& d) {
  unsigned n = 0;
  for (uint8_t b : d) {
    if (b != 0) return n + static_cast<unsigned>(__builtin_clz(b) - 24);
    n += 8;
  }
  return n;
}

std::array<uint8_t, 32> digest_of(const std::vector<uint8_t>& challenge, uint64_t nonce) {
  std::vector<uint8_t> input = challenge;
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<uint8_t>(nonce >> (8 * i)));
  std::array<uint8_t, 32> d{};
  SHA256(input.data(), input.size(), d.data());
  return d;
}

// The first nonce whose digest has at least `bits` leading zero bits (or,
// with below, fewer than `bits`).
Solution solve(const std::string& challenge_hex, unsigned bits, bool below = false) {
  std::vector<uint8_t> challenge = hex_decode(challenge_hex).value();
  for (uint64_t n = 0;; ++n) {
    auto d = digest_of(challenge, n);
    if ((zero_bits(d) >= bits) != below) return {n, hex_encode(d)};
  }
}

class PowRoutesTest : public testing::ControlRouterTest {
 protected:
  PowRoutesTest() : ControlRouterTest("pow_routes_reputation.json") {}

  json::JsonValue challenge_for(const std::string& query) {
    auto reply = fetch(port(), verb::get, "/v1/pow/challenge?" + query);
    EXPECT_EQ(reply.result(), status::ok) << reply.body();
    json::JsonValue v = json::read_json_bytes<json::JsonValue>(reply.body()).value();
    EXPECT_EQ(v.find("ok")->as_bool(), true);
    return *v.find("challenge");
  }
  std::string verify(const std::string& peer, const Solution& s) {
    const std::string body = R"({"peer_id":")" + peer + R"(","nonce":)" + std::to_string(s.nonce) +
                             R"(,"hash_hex":")" + s.hash_hex + R"("})";
    auto reply = fetch(port(), verb::post, "/v1/pow/verify", body);
    EXPECT_EQ(reply.result(), status::ok);
    return reply.body();
  }
};

TEST_F(PowRoutesTest, SolvedChallengeIsAcceptedOnceAndNoOtherAnswerIs) {
  const u128 before = now_ms();
  json::JsonValue c = challenge_for("peer_id=solver&hardware_concurrency=2");
  // Every key, sorted; the challenge is 32 bytes of lowercase hex.
  std::string keys;
  for (const auto& [k, v] : c.as_object()) keys += k + ",";
  EXPECT_EQ(keys, "accepts_captcha_bypass,challenge_bytes_hex,difficulty,expires_at_ms,issued_at_ms,");
  const std::string bytes = c.find("challenge_bytes_hex")->as_string();
  EXPECT_EQ(bytes.size(), 64u);
  for (char ch : bytes) EXPECT_TRUE(std::isxdigit(ch) && !std::isupper(ch)) << bytes;
  const unsigned difficulty = static_cast<unsigned>(c.find("difficulty")->as_u64());
  EXPECT_EQ(difficulty, 12u);
  EXPECT_GE(c.find("issued_at_ms")->as_u64(), static_cast<uint64_t>(before));
  EXPECT_EQ(c.find("expires_at_ms")->as_u64(), c.find("issued_at_ms")->as_u64() + 60000);

  const Solution weak = solve(bytes, difficulty, /*below=*/true);
  const Solution good = solve(bytes, difficulty);
  Solution upper = good;
  for (char& ch : upper.hash_hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Refusals that keep the challenge: too few zero bits, a digest in the
  // other letter case, a digest of another nonce; and a peer that asked
  // for nothing.
  EXPECT_EQ(verify("solver", weak), R"({"ok":false})");
  EXPECT_EQ(verify("solver", upper), R"({"ok":false})");
  EXPECT_EQ(verify("solver", {good.nonce + 1, good.hash_hex}), R"({"ok":false})");
  EXPECT_EQ(verify("stranger", good), R"({"ok":false})");
  EXPECT_EQ(verify("solver", good), R"({"ok":true})");
  EXPECT_EQ(verify("solver", good), R"({"ok":false})");
  EXPECT_EQ(state_.pow->try_lock().value()->verified_clients(), 1u);
}

TEST_F(PowRoutesTest, ReplacedOrStaleChallengeRefusesItsSolution) {
  json::JsonValue first = challenge_for("peer_id=p&hardware_concurrency=0");
  const Solution old = solve(first.find("challenge_bytes_hex")->as_string(), 12);
  json::JsonValue second = challenge_for("peer_id=p&hardware_concurrency=0");
  EXPECT_EQ(verify("p", old), R"({"ok":false})");
  const Solution fresh = solve(second.find("challenge_bytes_hex")->as_string(), 12);

  // A challenge of the same peer issued two lifetimes ago is stale: its
  // correct solution is refused and the challenge removed.
  node::PowChallenge stale =
      state_.pow->try_lock().value()->issue_challenge("p", 0, 60000, false, now_ms() - 120000);
  const Solution late = solve(stale.challenge_bytes_hex, stale.difficulty);
  EXPECT_EQ(verify("p", late), R"({"ok":false})");
  EXPECT_EQ(verify("p", late), R"({"ok":false})");
  EXPECT_EQ(verify("p", fresh), R"({"ok":false})");
  EXPECT_EQ(state_.pow->try_lock().value()->open_challenges(), 0u);
}

TEST_F(PowRoutesTest, DifficultyFollowsReportedHardwareAndMobileFlag) {
  struct Case {
    std::string query;
    uint64_t difficulty;
    bool bypass;
  };
  const Case cases[] = {
      {"peer_id=a", 16, false},
      {"peer_id=a&hardware_concurrency=3", 12, false},
      {"peer_id=a&hardware_concurrency=7", 16, false},
      {"peer_id=a&hardware_concurrency=8", 20, false},
      {"peer_id=a&hardware_concurrency=0", 12, false},
      {"peer_id=a&hardware_concurrency=4294967296", 12, false},   // taken modulo 2^32
      {"peer_id=a&hardware_concurrency=4294967304", 20, false},   // 2^32 + 8
      {"peer_id=&is_mobile=true", 16, true},
      {"peer_id=a&is_mobile=false&hardware_concurrency=64", 20, false},
  };
  for (const Case& c : cases) {
    json::JsonValue got = challenge_for(c.query);
    EXPECT_EQ(got.find("difficulty")->as_u64(), c.difficulty) << c.query;
    EXPECT_EQ(got.find("accepts_captcha_bypass")->as_bool(), c.bypass) << c.query;
  }
}

TEST_F(PowRoutesTest, MalformedRequestsAreRefusedBeforeTheState) {
  const std::string queries[] = {"", "hardware_concurrency=4", "peer_id=a&is_mobile=yes",
                                 "peer_id=a&hardware_concurrency=-1", "peer_id=a&peer_id=b"};
  for (const std::string& q : queries) {
    EXPECT_EQ(fetch(port(), verb::get, "/v1/pow/challenge?" + q).result(), status::bad_request) << q;
  }
  const std::string bodies[] = {R"({"peer_id":"a","nonce":1})", R"({"peer_id":"a","nonce":-1,"hash_hex":""})",
                                R"({"peer_id":"a","nonce":18446744073709551616,"hash_hex":""})"};
  for (const std::string& b : bodies) {
    EXPECT_EQ(fetch(port(), verb::post, "/v1/pow/verify", b).result(), status::unprocessable_entity) << b;
  }
  EXPECT_EQ(fetch(port(), verb::post, "/v1/pow/verify", R"({"peer_id":"a","nonce":1,"hash_hex":""})", "text/plain")
                .result(),
            status::unsupported_media_type);
  EXPECT_EQ(state_.pow->try_lock().value()->open_challenges(), 0u);
}

// The peer id keys both the challenge and, once solved, the verification,
// so it is bounded: one over 128 bytes is refused as a bad query.
TEST_F(PowRoutesTest, APeerIdOverTheBoundIsRefusedAndGetsNoChallenge) {
  auto reply = fetch(port(), verb::get, "/v1/pow/challenge?peer_id=" + std::string(129, 'p'));
  EXPECT_EQ(reply.result(), status::bad_request);
  EXPECT_EQ(reply.body(), "Failed to deserialize query string: peer_id too long: at most 128 bytes");
  EXPECT_EQ(state_.pow->try_lock().value()->open_challenges(), 0u);
  challenge_for("peer_id=" + std::string(128, 'p'));
  EXPECT_EQ(state_.pow->try_lock().value()->open_challenges(), 1u);
}

}  // namespace pow_routes_test
}  // namespace kovra::api
