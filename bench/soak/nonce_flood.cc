#include "nonce_flood.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "node/testing/independent_signer.h"
#include "soak_clients.h"

namespace kovra::bench {
namespace {

using kovra::testing::IndependentSigner;

uint64_t clock_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string deregistration(const IndependentSigner& key, uint64_t stamp) {
  const std::string payload =
      R"({"node_pubkey":")" + key.public_hex() + R"(","role":"kovra","capacity":1,"timestamp_ms":null})";
  return key.signed_request(payload, 1, stamp);
}

enum class Answer { kAdmitted, kRefused, kFailed };

Answer send(HttpClient& client, const std::string& body) {
  std::string reply;
  if (client.call(bhttp::verb::post, "/signed/deregister-node", body, &reply) != 200) return Answer::kFailed;
  return reply.find("\"ok\":true") != std::string::npos ? Answer::kAdmitted : Answer::kRefused;
}

}  // namespace

void NonceFlood::run(const std::atomic<bool>& stop) {
  const auto started = std::chrono::steady_clock::now();
  std::mutex mu;
  std::string admitted_body;  // one flood envelope the node admitted, to replay
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_; ++t) {
    threads.emplace_back([&, t] {
      HttpClient client(port_);
      for (uint64_t i = t; !stop; ++i) {
        const uint64_t now = clock_ms();
        const uint64_t stamp = i % 3 == 0 ? now : i % 3 == 1 ? now + 4000 : 1;
        const std::string body = deregistration(IndependentSigner::random(), stamp);
        ++sent;
        switch (send(client, body)) {
          case Answer::kAdmitted: {
            ++admitted;
            std::lock_guard<std::mutex> g(mu);
            if (admitted_body.empty()) admitted_body = body;
            break;
          }
          case Answer::kRefused:
            ++refused;
            break;
          case Answer::kFailed:
            ++failed;
            break;
        }
      }
    });
  }
  threads.emplace_back([&] {
    HttpClient client(port_);
    for (uint64_t i = 1; !stop; ++i) {
      ++honest_sent;
      if (send(client, deregistration(IndependentSigner::random(), clock_ms())) == Answer::kAdmitted) {
        ++honest_admitted;
      }
      if (i % 10 == 0) {
        std::string body;
        {
          std::lock_guard<std::mutex> g(mu);
          body = admitted_body;
        }
        if (!body.empty()) {
          ++replays_sent;
          if (send(client, body) == Answer::kAdmitted) ++replays_admitted;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  for (auto& t : threads) t.join();
  seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

std::string NonceFlood::report() const {
  char line[512];
  std::snprintf(line, sizeof line,
                "nonce flood (a new key per POST /signed/deregister-node, %d threads): %llu sent, %.0f/s, %llu "
                "admitted, %llu refused, %llu failed; honest newcomers %llu of %llu admitted; replays %llu of %llu "
                "admitted",
                threads_, static_cast<unsigned long long>(sent.load()), seconds_ > 0 ? sent.load() / seconds_ : 0.0,
                static_cast<unsigned long long>(admitted.load()), static_cast<unsigned long long>(refused.load()),
                static_cast<unsigned long long>(failed.load()), static_cast<unsigned long long>(honest_admitted.load()),
                static_cast<unsigned long long>(honest_sent.load()),
                static_cast<unsigned long long>(replays_admitted.load()),
                static_cast<unsigned long long>(replays_sent.load()));
  return line;
}

}  // namespace kovra::bench
