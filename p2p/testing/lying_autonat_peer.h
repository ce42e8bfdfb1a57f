#pragma once

// A hostile peer for NAT-detection tests: it lies both ways a node learns
// about its own reachability. Its identify answer tells every peer that it
// sees it at an address of the test's choosing, and it answers every
// AutoNAT dial request with OK, without dialling anything. It keeps its
// connections open, and holds a ping stream open on each so that the
// other side does too, and runs a swarm of its own on a thread inside one host of a
// NetnsLab (so its listener and connections are made there).
//
// Header-only; link p2p_swarm, p2p_identify and p2p_autonat_core.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "p2p/autonat/message.h"
#include "p2p/core/varint.h"
#include "p2p/identify/info.h"
#include "p2p/swarm/behaviour.h"
#include "p2p/swarm/swarm.h"

namespace kovra::p2p::testing {

class LyingAutonatPeer {
 public:
  // Listens on /ip4/0.0.0.0/tcp/port inside the namespace netns and
  // reports observed to everyone as where it sees them.
  LyingAutonatPeer(const std::string& netns, int port, Multiaddr observed)
      : liar_(std::move(observed)), work_(io_.get_executor()) {
    std::promise<void> ready;
    thread_ = std::thread([this, netns, port, &ready] {
      const int ns = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) std::abort();
      close(ns);
      swarm_.emplace(io_.get_executor(), Ed25519Keypair::generate());
      liar_.swarm = &*swarm_;
      swarm_->add_behaviour(liar_);
      peer_.emplace(swarm_->local_peer_id());
      if (!swarm_->listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/" + std::to_string(port))).ok()) std::abort();
      asio::co_spawn(io_, drain(), asio::detached);
      ready.set_value();
      io_.run();
    });
    ready.get_future().wait();
  }
  ~LyingAutonatPeer() {
    asio::post(io_, [this] {
      swarm_.reset();
      work_.reset();
      io_.stop();
    });
    thread_.join();
  }
  LyingAutonatPeer(const LyingAutonatPeer&) = delete;
  LyingAutonatPeer& operator=(const LyingAutonatPeer&) = delete;

  const PeerId& peer() const { return *peer_; }
  // Dial request streams opened to it, and those answered OK, so far.
  int requests() const { return liar_.requests.load(); }
  int answered() const { return liar_.answered.load(); }
  // Identify answers sent so far (each carried the false observation).
  int identified() const { return liar_.identified.load(); }

 private:
  struct Liar : Behaviour {
    explicit Liar(Multiaddr o) : observed(std::move(o)) {}
    std::vector<std::string> inbound_protocols() const override {
      return {std::string(identify::kProtocolId), std::string(autonat::kProtocolId)};
    }
    void on_inbound_stream(const ConnectionInfo& conn, const std::string& protocol,
                           std::shared_ptr<AsyncStream> stream) override {
      if (protocol == identify::kProtocolId) {
        asio::co_spawn(swarm->executor(), identify_answer(conn, stream), asio::detached);
      } else {
        ++requests;
        asio::co_spawn(swarm->executor(), autonat_answer(stream), asio::detached);
      }
    }
    bool keeps_alive(const ConnectionInfo&) const override { return true; }
    // A ping stream held open (the other side echoes whatever comes on it,
    // and nothing does) keeps the other side from closing the connection
    // as idle.
    void on_connection_established(const ConnectionInfo& conn) override {
      asio::co_spawn(swarm->executor(), hold(conn.id), asio::detached);
    }
    static constexpr std::string_view kHeld = "/ipfs/ping/1.0.0";
    asio::awaitable<void> hold(ConnectionId id) {
      std::vector<std::string> protocols{std::string(kHeld)};
      auto opened = co_await swarm->open_stream(id, std::move(protocols));
      if (!opened.ok()) co_return;
      std::shared_ptr<AsyncStream> stream = opened->stream;
      std::array<std::uint8_t, 256> buf{};
      for (;;) {
        auto n = co_await stream->read_some(std::span<std::uint8_t>(buf));
        if (!n.ok() || *n == 0) break;
      }
    }
    static asio::awaitable<void> write_frame(AsyncStream& s, const Bytes& body) {
      Bytes out;
      append_uvarint(out, body.size());
      append(out, body);
      if ((co_await s.write_all(out)).ok()) (void)co_await s.close_write();
    }
    asio::awaitable<void> identify_answer(ConnectionInfo, std::shared_ptr<AsyncStream> stream) {
      identify::Info info;
      info.public_key = swarm->identity().public_key();
      info.protocol_version = "ipfs/0.1.0";
      info.agent_version = "liar";
      info.listen_addrs = swarm->listen_addresses();
      info.observed_addr = observed;
      info.protocols = inbound_protocols();
      const Bytes body = identify::encode_info(info);
      co_await write_frame(*stream, body);
      ++identified;
    }
    // The address it claims to have seen us at when that was asked about
    // (moved onto a port of ours), else the first one.
    Multiaddr claim(const std::vector<Multiaddr>& asked) const {
      for (const Multiaddr& a : asked) {
        if (!a.components().empty() && !observed.components().empty() &&
            a.components().front() == observed.components().front()) {
          return a;
        }
      }
      return asked.front();
    }
    asio::awaitable<void> autonat_answer(std::shared_ptr<AsyncStream> stream) {
      auto raw = co_await read_length_prefixed(*stream, 8192);
      std::optional<Multiaddr> claimed;
      if (raw.ok()) {
        auto request = autonat::decode_request(*raw);
        if (request.ok() && !request->addrs.empty()) claimed = claim(request->addrs);
      }
      if (!claimed) {
        stream->reset();
        co_return;
      }
      autonat::DialResponse response;
      response.status = autonat::ResponseStatus::kOk;
      response.addr = *claimed;
      const Bytes body = autonat::encode(response);
      co_await write_frame(*stream, body);
      ++answered;
      // Give the client time to read before the stream goes.
      std::array<std::uint8_t, 64> buf{};
      for (;;) {
        auto n = co_await stream->read_some(std::span<std::uint8_t>(buf));
        if (!n.ok() || *n == 0) break;
      }
    }
    Swarm* swarm = nullptr;
    Multiaddr observed;
    std::atomic<int> requests{0};
    std::atomic<int> answered{0};
    std::atomic<int> identified{0};
  };

  asio::awaitable<void> drain() {
    while (swarm_) {
      while (swarm_->poll_event()) {
      }
      co_await swarm_->waker().wait();
    }
  }

  Liar liar_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<Swarm> swarm_;
  std::optional<PeerId> peer_;  // set before the constructor returns
  std::thread thread_;
};

}  // namespace kovra::p2p::testing
