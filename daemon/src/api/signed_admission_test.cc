#include "api/signed_admission.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/log.h"
#include "node/signing_key.h"
#include "wire/registry_payloads.h"

namespace kovra::api {
namespace signed_admission_test {

template <typename T>
T run_admission(boost::asio::awaitable<T> a) {
  boost::asio::io_context ioc;
  auto f = boost::asio::co_spawn(ioc, std::move(a), boost::asio::use_future);
  ioc.run();
  return f.get();
}

node::NodeSigningKey key_from(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  return node::signing_key_from_secret(seed);
}

wire::SignedEnvelope<wire::NodeHeartbeat> heartbeat(const node::NodeSigningKey& key, uint64_t nonce,
                                                    std::string node_pubkey = "", u128 timestamp_ms = 12345) {
  wire::SignedEnvelope<wire::NodeHeartbeat> env;
  env.payload.node_pubkey = node_pubkey.empty() ? node::wallet_address_from_key(key) : node_pubkey;
  env.payload.role = "kovra";
  env.payload.queue_depth = 3;
  env.nonce = nonce;
  env.timestamp_ms = timestamp_ms;  // by default far in the past: no effect
  node::EnvelopeSignature sig =
      node::sign_canonical(key, nonce, env.timestamp_ms, json::write_json_compact(env.payload));
  env.signer_pubkey_hex = sig.signer_pubkey_hex;
  env.payload_hash_hex = sig.payload_hash_hex;
  env.signature_hex = sig.signature_hex;
  return env;
}

constexpr std::string_view kMismatch = "signer pubkey does not match heartbeat payload";

class AdmissionTest : public ::testing::Test {
 protected:
  AdmissionTest()
      : path_(::testing::TempDir() + "admission_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json"),
        state_((std::filesystem::remove(path_), make_app_state(path_))) {}

  // The answer as text; "admitted" when admitted.
  std::string admit_heartbeat(const wire::SignedEnvelope<wire::NodeHeartbeat>& env) {
    auto answer = run_admission(admit_registry(state_, env, kMismatch));
    return answer ? answer->to_compact() : "admitted";
  }
  uint64_t sig_failures() const { return state_.metrics->signature_verification_failures_total.load(); }
  uint64_t auth_failures() const { return state_.metrics->node_identity_auth_failures_total.load(); }
  std::optional<network::NodeReputation> reputation(const std::string& key) {
    auto store = state_.reputation->try_lock();
    const network::NodeReputation* r = (*store)->find(key);
    return r ? std::optional(*r) : std::nullopt;
  }
  std::string file_text() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string path_;
  AppState state_;
  node::NodeSigningKey alice_ = key_from(1), bob_ = key_from(2);
};

// Anyone who saw a signed request can send it again: the replays are
// refused and counted, and the signer's standing does not suffer for them.
TEST_F(AdmissionTest, GoodEnvelopeIsAdmittedOnceThenReplaysAreStaleAndCostTheSignerNothing) {
  auto env = heartbeat(alice_, 1);
  EXPECT_EQ(admit_heartbeat(env), "admitted");
  EXPECT_FALSE(reputation(env.signer_pubkey_hex)) << "admission itself credits nothing";
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(admit_heartbeat(env), R"({"detail":"stale or replayed nonce","ok":false})");
  }
  EXPECT_EQ(auth_failures(), 50u);
  EXPECT_EQ(sig_failures(), 0u);
  EXPECT_FALSE(reputation(env.signer_pubkey_hex));
  EXPECT_EQ(admit_heartbeat(heartbeat(alice_, 2)), "admitted");
}

TEST_F(AdmissionTest, NonceZeroAndOutOfOrderNonces) {
  EXPECT_EQ(admit_heartbeat(heartbeat(alice_, 0)), R"({"detail":"stale or replayed nonce","ok":false})");
  EXPECT_FALSE(reputation(node::wallet_address_from_key(alice_)));
  EXPECT_EQ(admit_heartbeat(heartbeat(alice_, 5)), "admitted");
  EXPECT_NE(admit_heartbeat(heartbeat(alice_, 3)), "admitted");
  EXPECT_EQ(admit_heartbeat(heartbeat(alice_, 6)), "admitted");
  EXPECT_EQ(auth_failures(), 2u);
  // One sequence across routes: the draft route sees the same table.
  wire::SignedEnvelope<wire::NodeHeartbeat> same = heartbeat(alice_, 6);
  EXPECT_TRUE(run_admission(admit_signed(state_, same)));
}

TEST_F(AdmissionTest, VerificationFailuresTouchNoReputationNorNonce) {
  struct Case {
    std::string name;
    std::function<void(wire::SignedEnvelope<wire::NodeHeartbeat>&)> spoil;
    std::string detail;
  };
  std::vector<Case> cases = {
      {"bad key", [](auto& e) { e.signer_pubkey_hex = "zz"; }, "invalid signer public key"},
      {"payload changed", [](auto& e) { e.payload.queue_depth = 4; }, "payload hash mismatch"},
      {"bad signature",
       [](auto& e) { e.signature_hex[0] = e.signature_hex[0] == '0' ? '1' : '0'; },
       "signature verification failed"},
      {"short signature", [](auto& e) { e.signature_hex = "abcd"; }, "signature verification failed"},
  };
  uint64_t n = 0;
  for (const Case& c : cases) {
    auto env = heartbeat(alice_, 7);
    c.spoil(env);
    EXPECT_EQ(admit_heartbeat(env), "{\"detail\":\"" + c.detail + "\",\"ok\":false}") << c.name;
    EXPECT_EQ(sig_failures(), ++n);
  }
  EXPECT_EQ(auth_failures(), 0u);
  EXPECT_TRUE(state_.reputation->try_lock().value()->records().empty());
  EXPECT_EQ(admit_heartbeat(heartbeat(alice_, 7)), "admitted") << "the nonce was not used up";
}

TEST_F(AdmissionTest, SignerMustBeThePayloadsNode) {
  std::string bob_key = node::wallet_address_from_key(bob_);
  auto env = heartbeat(alice_, 9, bob_key);
  EXPECT_EQ(admit_heartbeat(env), "{\"detail\":\"" + std::string(kMismatch) + "\",\"ok\":false}");
  EXPECT_EQ(auth_failures(), 1u);
  auto rep = reputation(env.signer_pubkey_hex);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->failure_count, 1u);
  EXPECT_DOUBLE_EQ(rep->identity_score, 0.78);
  EXPECT_DOUBLE_EQ(rep->hardware_capability_score, 0.7);
  EXPECT_GT(rep->last_updated_ms, 0u);
  // The refusal was answered after the file was written.
  EXPECT_NE(file_text().find(env.signer_pubkey_hex), std::string::npos) << file_text();
  EXPECT_FALSE(reputation(bob_key));
  EXPECT_EQ(state_.request_nonces->try_lock().value()->size(), 0u);
  // Same key in upper-case hex is different text.
  std::string upper = node::wallet_address_from_key(alice_);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(admit_heartbeat(heartbeat(alice_, 10, upper)), "{\"detail\":\"" + std::string(kMismatch) + "\",\"ok\":false}");
  // The non-registry form does not check it.
  EXPECT_FALSE(run_admission(admit_signed(state_, heartbeat(alice_, 11, bob_key))));
}

TEST_F(AdmissionTest, ConcurrentSameNonceAdmitsExactlyOne) {
  boost::asio::io_context ioc;
  auto env = heartbeat(alice_, 42);
  std::atomic<int> admitted{0};
  for (int i = 0; i < 16; ++i) {
    boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
      if (!co_await admit_registry(state_, env, kMismatch)) ++admitted;
    }, boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(auth_failures(), 15u);
  EXPECT_FALSE(reputation(env.signer_pubkey_hex));
}

TEST_F(AdmissionTest, SignatureFailureBurstRaisesOneAlert) {
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  for (int i = 0; i < 12; ++i) {
    auto env = heartbeat(alice_, 100 + i);
    env.payload.queue_depth = 99;
    admit_heartbeat(env);
  }
  log::set_sink({});
  std::size_t alerts = 0;
  for (const std::string& l : lines) {
    if (l.find("alert triggered") != std::string::npos) {
      ++alerts;
      EXPECT_NE(l.find("\"kind\":\"SignatureFailureRate\""), std::string::npos) << l;
    }
  }
  EXPECT_GE(alerts, 1u);
}

// The next millisecond of the clock: a stamp no earlier envelope carries.
u128 next_ms() {
  const u128 start = now_ms();
  u128 t = start;
  while (t == start) t = now_ms();
  return t;
}

// Self-made keys, one request each, through the admission with a table of
// 16 signers: the table stays at 16, the envelope admitted before the
// flood stays refused once its signer is forgotten, a newcomer stamped
// with the clock is admitted, and a signer kept in use keeps its rule.
TEST_F(AdmissionTest, AFloodOfSelfMadeKeysStaysAtTheCapAndReopensNoReplay) {
  struct Case {
    const char* what;
    std::function<u128()> stamp;
  };
  const Case cases[] = {
      {"stamped at the epoch's start", [] { return u128{1}; }},
      {"stamped with the clock", [] { return now_ms(); }},
      {"stamped 4 s ahead", [] { return now_ms() + 4000; }},
  };
  const std::string stale = R"({"detail":"stale or replayed nonce","ok":false})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state_.request_nonces = runtime::make_shared_guarded<NonceTable>(16);
    const auto before = heartbeat(alice_, 1, "", now_ms() - 1000);
    ASSERT_EQ(admit_heartbeat(before), "admitted");
    ASSERT_EQ(admit_heartbeat(heartbeat(bob_, 1, "", now_ms())), "admitted");
    uint64_t bob_nonce = 1;
    for (int i = 0; i < 48; ++i) {
      admit_heartbeat(heartbeat(key_from(static_cast<uint8_t>(10 + i)), 1, "", c.stamp()));
      if (i % 4 == 0) {
        ASSERT_EQ(admit_heartbeat(heartbeat(bob_, ++bob_nonce, "", 12345)), "admitted") << i;
      }
    }
    EXPECT_EQ(state_.request_nonces->try_lock().value()->size(), 16u);
    EXPECT_FALSE(state_.request_nonces->try_lock().value()->last_nonce(before.signer_pubkey_hex));
    const uint64_t failures = auth_failures();
    EXPECT_EQ(admit_heartbeat(before), stale);
    EXPECT_EQ(auth_failures(), failures + 1);
    EXPECT_FALSE(reputation(before.signer_pubkey_hex)) << "a replay costs the signer nothing";

    const auto newcomer = heartbeat(key_from(200), 1, "", next_ms());
    EXPECT_EQ(admit_heartbeat(newcomer), "admitted");
    EXPECT_EQ(admit_heartbeat(newcomer), stale);
    EXPECT_EQ(admit_heartbeat(heartbeat(key_from(201), 1, "", now_ms() + 6000)), stale) << "too far ahead";
  }
}

}  // namespace signed_admission_test
}  // namespace kovra::api
