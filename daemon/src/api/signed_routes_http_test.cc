// The signed routes through the real control server, with envelopes that
// this test signs itself, straight with libsodium, from the key of
// RFC 8032 test 1: nothing of the node's own signing code is used, so a
// fault there cannot hide one in the checks.
#include <sodium.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "api/control_router.h"
#include "api/http/test_client.h"
#include "core/clock.h"
#include "node/testing/independent_signer.h"

namespace kovra::api {
namespace signed_routes_http_test {

using http::bhttp::verb;

constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr unsigned long long kTimestamp = 1700000000000;

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  std::string out(2 * n + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, n);
  out.pop_back();
  return out;
}

// What the client signs: the payload's canonical JSON (written here by
// hand), hashed with SHA-256; the message signer|nonce|timestamp|hash.
struct Envelope {
  std::string signer = kPublicHex;
  unsigned long long nonce = 1;
  std::string payload_as_sent;
  std::string hash;
  std::string signature;

  std::string body() const {
    return R"({"envelope":{"signer_pubkey_hex":")" + signer + R"(","nonce":)" + std::to_string(nonce) +
           R"(,"timestamp_ms":)" + std::to_string(kTimestamp) + R"(,"payload":)" + payload_as_sent +
           R"(,"payload_hash_hex":")" + hash + R"(","signature_hex":")" + signature + R"("}})";
  }
};

Envelope sign(unsigned long long nonce, const std::string& canonical_payload, std::string payload_as_sent = "") {
  if (sodium_init() < 0) std::abort();
  unsigned char seed[32], pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  size_t seed_len = 0;
  sodium_hex2bin(seed, sizeof seed, kSeedHex, 64, nullptr, &seed_len, nullptr);
  crypto_sign_seed_keypair(pk, sk, seed);
  EXPECT_EQ(to_hex(pk, sizeof pk), kPublicHex);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(canonical_payload.data()),
                     canonical_payload.size());
  Envelope e;
  e.nonce = nonce;
  e.payload_as_sent = payload_as_sent.empty() ? canonical_payload : payload_as_sent;
  e.hash = to_hex(digest, sizeof digest);
  const std::string message = e.signer + "|" + std::to_string(nonce) + "|" + std::to_string(kTimestamp) + "|" + e.hash;
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  e.signature = to_hex(sig, sizeof sig);
  return e;
}

std::string work(const std::string& id) {
  return R"({"request_id":")" + id + R"(","prompt_context":"draft this","min_tokens":4,"created_at_ms":null})";
}
std::string draft(const std::string& work_id) {
  return R"({"work_id":")" + work_id + R"(","scout_id":"scout-a","draft_text":"5 9","timestamp":null,"scout_mode":null})";
}

class SignedRoutesOverHttp : public ::testing::Test {
 protected:
  SignedRoutesOverHttp() : built_(build()), server_(build_control_router(built_.state)) {}

  static BuiltAppState build() {
    AppStateInputs in;
    in.reputation_path = ::testing::TempDir() + "signed_routes_http_reputation.json";
    std::filesystem::remove(in.reputation_path);
    return build_app_state(std::move(in));
  }

  http::testing::ClientResponse post(const std::string& route, const std::string& body,
                                     const std::string& content_type = "application/json") {
    return http::testing::fetch(server_.port(), verb::post, route, body, content_type);
  }

  BuiltAppState built_;
  http::testing::RunningServer server_;
};

TEST_F(SignedRoutesOverHttp, AdmissionRefusalsAndActionsInOrder) {
  const std::string queued = R"({"detail":"queued for gossipsub publish","ok":true})";
  auto refused = [](const std::string& why) { return R"({"detail":")" + why + R"(","ok":false})"; };
  auto spoiled = [](Envelope e, auto edit) {
    edit(e);
    return e;
  };
  struct Row {
    const char* what;
    std::string route;
    Envelope envelope;
    std::string answer;
  };
  const std::string broadcast = "/signed/broadcast-work", submit = "/signed/submit-draft";
  const Row rows[] = {
      {"a fresh signer's first request", broadcast, sign(1, work("w-1")), queued},
      {"the same request again", broadcast, sign(1, work("w-1")), refused("stale or replayed nonce")},
      {"the payload as the client wrote it: other order, spaces, a key of its own", broadcast,
       sign(2, work("w-2"),
            R"({ "min_tokens": 4, "note": [1], "prompt_context": "draft this", "request_id": "w-2" })"),
       queued},
      {"payload changed after signing", broadcast,
       spoiled(sign(3, work("w-3")), [](Envelope& e) { e.payload_as_sent = work("w-evil"); }),
       refused("payload hash mismatch")},
      {"hash text in upper case", broadcast,
       spoiled(sign(3, work("w-3")),
               [](Envelope& e) {
                 for (char& c : e.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
               }),
       refused("payload hash mismatch")},
      {"signature bit flipped", broadcast,
       spoiled(sign(3, work("w-3")), [](Envelope& e) { e.signature[0] = e.signature[0] == '0' ? '1' : '0'; }),
       refused("signature verification failed")},
      {"nonce changed after signing", broadcast, spoiled(sign(3, work("w-3")), [](Envelope& e) { e.nonce = 4; }),
       refused("signature verification failed")},
      {"signer of 63 characters", broadcast, spoiled(sign(3, work("w-3")), [](Envelope& e) { e.signer.pop_back(); }),
       refused("invalid signer public key")},
      // Small-order key 01 00.., R = 01 00.., S = 0: satisfies the plain
      // equation for every message.
      {"small-order key signing for anyone", broadcast,
       spoiled(sign(1, work("w-forged")),
               [](Envelope& e) {
                 e.signer = "01" + std::string(62, '0');
                 e.signature = "01" + std::string(126, '0');
               }),
       refused("invalid signer public key")},
      {"refusals used no nonce up", broadcast, sign(3, work("w-3")), queued},
      {"one nonce sequence across the signed routes", submit, sign(3, draft("w-1")),
       refused("stale or replayed nonce")},
      {"a signed draft", submit, sign(4, draft("w-1")), R"({"detail":"draft queued","ok":true})"},
      {"a draft with a bad signature", submit,
       spoiled(sign(5, draft("w-2")), [](Envelope& e) { e.signature[5] = e.signature[5] == 'a' ? 'b' : 'a'; }),
       refused("signature verification failed")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto res = post(row.route, row.envelope.body());
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), row.answer);
  }
  EXPECT_EQ(built_.state.metrics->signature_verification_failures_total.load(), 7u);
  EXPECT_EQ(built_.state.metrics->node_identity_auth_failures_total.load(), 2u);

  // Exactly the admitted work reached the queue, as it was signed.
  for (const char* id : {"w-1", "w-2", "w-3"}) {
    EXPECT_EQ(http::testing::fetch(server_.port(), verb::get, "/pop-work").body(),
              std::string(R"({"work":{"created_at_ms":null,"min_tokens":4,"prompt_context":"draft this","request_id":")") +
                  id + R"("}})");
  }
  EXPECT_EQ(http::testing::fetch(server_.port(), verb::get, "/pop-work").body(), R"({"work":null})");
}

TEST_F(SignedRoutesOverHttp, MalformedBodiesNeverReachTheChecks) {
  const Envelope good = sign(1, work("w-1"));
  struct Row {
    const char* what;
    std::string body;
    std::string content_type;
    unsigned status;
    std::string body_starts;
  };
  const Row rows[] = {
      {"not JSON", "{\"envelope\":", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"plain text", good.body(), "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"no signature", R"({"envelope":{"signer_pubkey_hex":"x","nonce":1,"timestamp_ms":2,"payload":)" + work("w") +
                           R"(,"payload_hash_hex":"x"}})",
       "application/json", 422, "Failed to deserialize the JSON body into the target type: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto res = post("/signed/broadcast-work", row.body, row.content_type);
    EXPECT_EQ(res.result_int(), row.status);
    EXPECT_EQ(res.body().rfind(row.body_starts, 0), 0u) << res.body();
  }
  EXPECT_EQ(built_.state.metrics->signature_verification_failures_total.load(), 0u);
  // The nonce is still fresh.
  EXPECT_EQ(post("/signed/broadcast-work", good.body()).body(), R"({"detail":"queued for gossipsub publish","ok":true})");
}

// The request id of signed work is bounded as the unsigned route's is: a
// valid signature does not let a longer id into the queue.
TEST_F(SignedRoutesOverHttp, SignedWorkWithAnIdOverTheBoundIsRefusedAndNotQueued) {
  const std::string at_bound(128, 'w');
  EXPECT_EQ(post("/signed/broadcast-work", sign(1, work(at_bound + "w")).body()).body(),
            R"({"detail":"request_id too long: at most 128 bytes","ok":false})");
  auto huge = post("/signed/broadcast-work", sign(2, work(std::string(2'000'000, 'w'))).body());
  EXPECT_EQ(huge.result_int(), 422u);
  EXPECT_EQ(huge.body().rfind("Failed to deserialize the JSON body into the target type: envelope.payload.request_id: "
                              "invalid length 2000000",
                              0),
            0u)
      << huge.body().substr(0, 200);
  EXPECT_EQ(http::testing::fetch(server_.port(), verb::get, "/pop-work").body(), R"({"work":null})");
  EXPECT_EQ(post("/signed/broadcast-work", sign(3, work(at_bound)).body()).body(),
            R"({"detail":"queued for gossipsub publish","ok":true})");
  EXPECT_NE(http::testing::fetch(server_.port(), verb::get, "/pop-work").body().find(at_bound), std::string::npos);
}

// Served on loopback only, the control API answers local Host names and
// refuses others: a page that rebinds its own name to 127.0.0.1 gets 403.
TEST(ControlApiOnLoopback, RequestsUnderAForeignHostAreRefused) {
  AppStateInputs in;
  in.reputation_path = ::testing::TempDir() + "loopback_host_reputation.json";
  BuiltAppState built = build_app_state(std::move(in));
  http::testing::RunningServer local(build_control_router(built.state, true));
  http::testing::RunningServer open(build_control_router(built.state, false));
  auto status = [](uint16_t port, const std::string& host, verb method, const std::string& target) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    s.connect({boost::asio::ip::address_v4::loopback(), port});
    http::bhttp::request<http::bhttp::string_body> req(method, target, 11);
    if (!host.empty()) req.set(http::bhttp::field::host, host);
    if (method == verb::post) {
      req.set(http::bhttp::field::content_type, "application/json");
      req.body() = work("w-host");
      req.prepare_payload();
    }
    http::bhttp::write(s, req);
    boost::beast::flat_buffer buf;
    http::bhttp::response<http::bhttp::string_body> res;
    http::bhttp::read(s, buf, res);
    return res.result_int();
  };
  struct Row {
    std::string host;
    verb method;
    std::string target;
    unsigned local, open;
  };
  const Row rows[] = {
      {"attacker.example:9091", verb::get, "/node/status", 403, 200},
      {"attacker.example", verb::post, "/broadcast-work", 403, 200},
      {"", verb::get, "/node/status", 403, 200},
      {"localhost:9091", verb::get, "/node/status", 200, 200},
      {"127.0.0.1", verb::post, "/broadcast-work", 200, 200},
      {"[::1]:9091", verb::get, "/metrics", 200, 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host + " " + row.target);
    EXPECT_EQ(status(local.port(), row.host, row.method, row.target), row.local);
    EXPECT_EQ(status(open.port(), row.host, row.method, row.target), row.open);
  }
  // Only the two admitted broadcasts from the open server and one from the
  // local one were queued.
  EXPECT_EQ(built.state.work_queue->try_lock().value()->size(), 3u);
}

// POST "/signed/deregister-node" from self-made keys, one request each,
// against a node that keeps 32 signers: whatever the flood's stamps, the
// table stays at 32, the deregistration admitted before the flood is
// refused when sent again, a newcomer stamped with the clock is admitted,
// and a node that keeps sending is judged by its nonce alone.
TEST(SignedRoutesUnderAKeyFlood, TheNonceTableStaysAtItsCapWithoutReopeningReplays) {
  using kovra::testing::IndependentSigner;
  auto deregistration = [](const IndependentSigner& key, uint64_t nonce, uint64_t stamp) {
    const std::string payload =
        R"({"node_pubkey":")" + key.public_hex() + R"(","role":"kovra","capacity":1,"timestamp_ms":null})";
    return key.signed_request(payload, nonce, stamp);
  };
  auto clock = [] { return static_cast<uint64_t>(now_ms()); };
  struct Case {
    const char* what;
    std::function<uint64_t()> stamp;
  };
  const Case cases[] = {
      {"stamped at the epoch's start", [] { return uint64_t{1}; }},
      {"stamped with the clock", clock},
      {"stamped 4 s ahead", [&] { return clock() + 4000; }},
  };
  const std::string done = R"({"detail":"deregistered","ok":true})";
  const std::string stale = R"({"detail":"stale or replayed nonce","ok":false})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppStateInputs in;
    in.reputation_path = ::testing::TempDir() + "signed_routes_flood_reputation.json";
    std::filesystem::remove(in.reputation_path);
    in.request_nonce_signers = 32;
    BuiltAppState built = build_app_state(std::move(in));
    http::testing::RunningServer server(build_control_router(built.state));
    auto post = [&](const std::string& body) {
      return http::testing::fetch(server.port(), verb::post, "/signed/deregister-node", body).body();
    };
    auto table_size = [&] {
      for (;;) {
        if (auto table = built.state.request_nonces->try_lock()) return (*table)->size();
        std::this_thread::yield();
      }
    };

    const IndependentSigner first = IndependentSigner::random(), steady = IndependentSigner::random();
    const std::string first_body = deregistration(first, 1, clock() - 1000);
    ASSERT_EQ(post(first_body), done);
    uint64_t steady_nonce = 1;
    ASSERT_EQ(post(deregistration(steady, steady_nonce, clock())), done);
    for (int i = 0; i < 96; ++i) {
      post(deregistration(IndependentSigner::random(), 1, c.stamp()));
      ASSERT_LE(table_size(), 32u);
      if (i % 8 == 0) {
        ASSERT_EQ(post(deregistration(steady, ++steady_nonce, 1)), done) << i;
      }
    }
    EXPECT_EQ(table_size(), 32u);
    EXPECT_EQ(post(first_body), stale);

    const IndependentSigner newcomer = IndependentSigner::random();
    const uint64_t start = clock();
    uint64_t stamp = start;
    while (stamp == start) stamp = clock();  // a millisecond no flood envelope carries
    const std::string newcomer_body = deregistration(newcomer, 1, stamp);
    EXPECT_EQ(post(newcomer_body), done);
    EXPECT_EQ(post(newcomer_body), stale);
    EXPECT_EQ(post(deregistration(IndependentSigner::random(), 1, clock() + 60000)), stale) << "too far ahead";
  }
}

}  // namespace signed_routes_http_test
}  // namespace kovra::api
