/*
 * Posts HTTP bodies that each hold one very long list to a node on one port. The constructor
 * builds the five kinds of body once; start then launches threads that run send, which steps
 * through the kinds and files each outcome under the kind it sent. The bodies are only read after
 * construction, so the threads share them without a lock, while the tallies have a mutex per kind,
 * which lets report run beside the senders. The threads keep a pointer to the ListFloods, so it
 * must outlive them.
 */
#include "api_floods_lists.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>

#include "soak_clients.h"

namespace kovra::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSenders = 32;
// Each body just under the control API's 2 MiB body limit.
constexpr std::size_t kBodyBytes = 2 * 1024 * 1024 - 256;

// A short id: i in base 36.
std::string short_id(std::size_t i) {
  // Digits come out lowest first, so each goes in at the front: 36 gives "0", then "1" before it,
  // hence "10". The do-while turns 0 into "0" rather than an empty id.
  std::string id;
  do {
    id.insert(id.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36]);
    i /= 36;
  } while (i > 0);
  return id;
}

// `before` + as many `element(i)`, comma-separated, as fit in kBodyBytes
// with `after`; the count into *count.
std::string filled(const std::string& before, const std::function<std::string(std::size_t)>& element,
                   const std::string& after, std::size_t* count) {
  std::string body = before;
  std::size_t n = 0;
  for (;; ++n) {
    const std::string e = (n == 0 ? "" : ",") + element(n);
    // The comma is counted with its element and room is held back for the closing text. In the
    // tensor shape list each further "1" costs 2 bytes, so a little over a million fit.
    if (body.size() + e.size() + after.size() > kBodyBytes) break;
    body += e;
  }
  *count = n;
  return body + after;
}

}  // namespace

// mu guards statuses and answer_ms; the strings are set only in the constructor. A mutex cannot be
// moved, hence the pointers in kinds_.
struct ListFloods::Kind {
  std::string what;  // "<route>: <n> <elements>"
  std::string target;
  std::string body;
  mutable std::mutex mu;
  std::map<int, std::uint64_t> statuses;
  std::vector<double> answer_ms;
};

ListFloods::ListFloods(std::uint16_t control_port) : port_(control_port) {
  const auto quoted_id = [](std::size_t i) { return "\"" + short_id(i) + "\""; };
  const auto add = [this](std::string target, std::string body, std::size_t n, const std::string& elements) {
    auto k = std::make_unique<Kind>();
    k->what = "POST " + target + ", " + std::to_string(n) + " " + elements;
    k->target = std::move(target);
    k->body = std::move(body);
    kinds_.push_back(std::move(k));
  };
  std::size_t n = 0;
  std::string body = filled(R"({"api_key":"k","connected_peers":[)", quoted_id, "]}", &n);
  add("/private-mesh/route", std::move(body), n, "short peer ids");
  // An object's entries count as an array's elements do.
  body = filled(R"({"api_key":"k","connected_peers":[],"extra":{)",
                [](std::size_t i) { return "\"" + short_id(i) + "\":0"; }, "}}", &n);
  add("/private-mesh/route", std::move(body), n, "entries of an object beside the ids");
  body = filled(R"({"model":"m","max_tokens":1,"messages":[)",
                [](std::size_t) { return std::string(R"({"role":"user","content":"a"})"); }, "]}", &n);
  add("/v1/chat/completions", std::move(body), n, "chat messages");
  body = filled(R"({"model_id":"m","current_layer":1,"packet":{"request_id":"req","step_id":"s1",)"
                R"("source_peer_id":"me","target_peer_id":"them","tensor_name":"h","format":"fp16","shape":[1,4],)"
                R"("target_peer_pool":[)",
                quoted_id, "]}}", &n);
  add("/pipeline/forward", std::move(body), n, "peer ids in a target pool");
  body = filled(R"({"session_id":"s-1","work_id":"w","request_id":"req-9","step_id":"step-2",)"
                R"("source_peer_id":"peer","tensor_name":"out","dtype":1,"nonce_hex":"000102030405060708090a0b",)"
                R"("obfuscated_tensor_hex":"abcd","shape":[)",
                [](std::size_t) { return std::string("1"); }, "]}", &n);
  add("/browser-layer/submit", std::move(body), n, "dimensions of a tensor shape");
}

ListFloods::~ListFloods() = default;

void ListFloods::start(const std::atomic<bool>& stop, std::vector<std::thread>& threads) {
  for (int i = 0; i < kSenders; ++i) {
    // i is copied because the loop goes on changing it; stop is held by reference and must outlive
    // the threads.
    threads.emplace_back([this, &stop, i] { send(stop, static_cast<std::size_t>(i)); });
  }
}

void ListFloods::send(const std::atomic<bool>& stop, std::size_t first_kind) {
  HttpClient client(port_);
  for (std::size_t round = 0; !stop; ++round) {
    // Senders start on different kinds, so all five are in flight together: sender 7 begins with
    // kind 7 % 5 = 2.
    Kind& k = *kinds_[(first_kind + round) % kinds_.size()];
    const auto t0 = Clock::now();
    const int status = client.call(bhttp::verb::post, k.target, k.body);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    {
      std::lock_guard<std::mutex> g(k.mu);
      ++k.statuses[status];
      // Status 0 is counted above but leaves no time, so the percentiles cover only the other
      // calls.
      if (status != 0) k.answer_ms.push_back(ms);
    }
    // The second runs from the start of the call: after a 300 ms answer this waits 700 ms, after a
    // 2 s one not at all, and missed turns are not made up.
    std::this_thread::sleep_until(t0 + std::chrono::seconds(1));
  }
}

std::string ListFloods::report() const {
  std::string out;
  for (const auto& k : kinds_) {
    std::lock_guard<std::mutex> g(k->mu);
    std::string statuses;
    for (auto [status, n] : k->statuses) {
      statuses += (statuses.empty() ? "" : " ") + std::to_string(n) + "x" + std::to_string(status);
    }
    char line[512];
    std::snprintf(line, sizeof line, "lists: %s (%.1f MiB body): statuses %s; answered in p50 %.1f ms, p99 %.1f ms\n",
                  k->what.c_str(), static_cast<double>(k->body.size()) / 1048576.0,
                  statuses.empty() ? "none" : statuses.c_str(), percentile(k->answer_ms, 0.5),
                  percentile(k->answer_ms, 0.99));
    out += line;
  }
  return out;
}

}  // namespace kovra::bench
