#pragma once

// What the handler tests share: a real AppState with its ledger files in a
// fresh directory, a NodeNetwork that records what the handlers asked of
// the swarm, and a capture of the log lines.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "api/app_state.h"
#include "core/log.h"
#include "main/events/event_context.h"
#include "node/peer_identity.h"
#include "node/signing_key.h"

namespace kovra::events::testing {

// Runs a coroutine to its end on a context of its own.
template <typename T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context ioc;
  auto f = boost::asio::co_spawn(ioc, std::move(a), boost::asio::use_future);
  ioc.run();
  return f.get();
}

struct Published {
  std::string topic;
  std::string data;
};

// Records every call; publish and the Kademlia starts can be told to fail.
class RecordingNetwork : public NodeNetwork {
 public:
  explicit RecordingNetwork(p2p::PeerId self) : self_(std::move(self)) {}

  const p2p::PeerId& local_peer_id() const override { return self_; }

  Result<std::string> publish(std::string_view topic, std::string_view data) override {
    if (publish_error) return Error(*publish_error);
    published.push_back({std::string(topic), std::string(data)});
    return self_.to_base58() + std::to_string(published.size());
  }
  Status dial(const p2p::Multiaddr& address) override {
    dials.push_back(address.to_string());
    return ok_status();
  }
  void kademlia_add_address(const p2p::PeerId& peer, const p2p::Multiaddr& address) override {
    routing_adds.push_back(peer.to_base58() + " " + address.to_string());
  }
  Result<QueryId> kademlia_bootstrap() override {
    ++bootstraps;
    if (routing_adds.empty()) return Error("no known peers");
    return QueryId{next_query++};
  }
  Result<QueryId> kademlia_start_providing(std::string_view key) override {
    provided.emplace_back(key);
    return QueryId{next_query++};
  }
  QueryId kademlia_get_providers(std::string_view key) override {
    lookups.emplace_back(key);
    return next_query++;
  }
  Status answer_handshake(const ResponseChannel&, const wire::HandshakeMessage& m) override {
    handshake_answers.push_back(m);
    return ok_status();
  }
  Status answer_control(const ResponseChannel&, const std::string& text) override {
    control_answers.push_back(text);
    return ok_status();
  }
  Status answer_ledger_sync(const ResponseChannel&, const ledger::LedgerSyncResponse& r) override {
    ledger_answers.push_back(r);
    return ok_status();
  }

  std::vector<Published> published_on(std::string_view topic) const {
    std::vector<Published> out;
    for (const auto& p : published) {
      if (p.topic == topic) out.push_back(p);
    }
    return out;
  }

  std::optional<std::string> publish_error;
  std::vector<Published> published;
  std::vector<std::string> dials;
  std::vector<std::string> routing_adds;
  int bootstraps = 0;
  std::vector<std::string> provided;
  std::vector<std::string> lookups;
  std::vector<wire::HandshakeMessage> handshake_answers;
  std::vector<std::string> control_answers;
  std::vector<ledger::LedgerSyncResponse> ledger_answers;

 private:
  p2p::PeerId self_;
  QueryId next_query = 1;
};

// Collects the log lines written while it lives (every level).
class LogCapture {
 public:
  LogCapture() {
    log::Filter all;
    all.default_level = log::Level::kTrace;
    log::set_filter(all);
    // Each capture counts lines from zero: the per-site limit is process-wide.
    log::set_rate_limit(log::kDefaultLinesPerSite, log::kDefaultRateWindow);
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::set_sink({});
    log::set_filter(log::Filter{});
  }
  // Lines whose message is exactly `message`.
  std::vector<std::string> with_message(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::string needle = "\"message\":\"" + std::string(message) + "\"";
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t count(std::string_view message) const { return with_message(message).size(); }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A node: its key, a real state (ledger files under a temp directory),
// the recording network and the loop state.
class NodeFixture : public ::testing::Test {
 protected:
  NodeFixture()
      : key_(node::generate_signing_key()),
        dir_(make_dir()),
        built_(build()),
        state_(built_.state),
        network_(node::peer_id_of(key_)),
        ctx_{state_, network_, loop_, key_, tasks_.get_executor()} {}
  ~NodeFixture() override { std::filesystem::remove_all(dir_); }

  std::string self() const { return network_.local_peer_id().to_base58(); }

  static std::filesystem::path make_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    auto dir = std::filesystem::path(::testing::TempDir()) / ("events_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
  }

  api::BuiltAppState build() {
    api::AppStateInputs in;
    in.wallet_address = node::wallet_address_from_key(key_);
    in.ledger_store = std::make_shared<ledger::LedgerStore>(dir_);
    in.reputation_path = (dir_ / "node_reputation.json").string();
    return api::build_app_state(std::move(in));
  }

  node::NodeSigningKey key_;
  std::filesystem::path dir_;
  api::BuiltAppState built_;
  api::AppState& state_;
  RecordingNetwork network_;
  LoopState loop_;
  // Runs what the handlers start detached; a test runs it when it wants
  // those tasks to finish.
  boost::asio::io_context tasks_;
  EventContext ctx_;
  LogCapture logs_;
};

// A peer id of a fresh key.
inline p2p::PeerId fresh_peer() { return node::peer_id_of(node::generate_signing_key()); }

}  // namespace kovra::events::testing
