#pragma once

// ICE sessions a peer opens on a WebRTC-direct listener and never
// finishes: many UDP ports on one loopback source address (127.0.0.2 and
// on, so a test can tell sources apart), each sending valid binding
// requests of its own ufrag, again and again, as a peer refreshing its
// sessions would. Header-only; the test links p2p_transport_webrtc_direct.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "p2p/transport/webrtc_direct/ice.h"

namespace kovra::p2p::testing {

class StunFlood {
 public:
  // sessions sockets bound to source (any free port each).
  StunFlood(boost::asio::io_context& io, const std::string& source, std::size_t sessions) : io_(io) {
    const webrtc_direct::udp::endpoint local(boost::asio::ip::make_address(source), 0);
    for (std::size_t i = 0; i < sessions; ++i) {
      auto s = std::make_unique<Session>(io, local);
      s->socket.non_blocking(true);
      sessions_.push_back(std::move(s));
    }
  }
  ~StunFlood() { *alive_ = false; }
  StunFlood(const StunFlood&) = delete;
  StunFlood& operator=(const StunFlood&) = delete;

  // One binding request from every port to `to`: the first opens a
  // session, later ones refresh it.
  void send_round(const webrtc_direct::udp::endpoint& to) {
    for (auto& s : sessions_) {
      const Bytes check = s->checker.make_check();
      boost::system::error_code ec;  // a full send buffer loses it, like the wire would
      s->socket.send_to(boost::asio::buffer(check), to, 0, ec);
    }
  }

  // A round now and then every `every` for as long as the flood lives,
  // while the caller runs io.
  void keep_refreshing(const webrtc_direct::udp::endpoint& to, std::chrono::milliseconds every) {
    boost::asio::co_spawn(io_, [this, alive = alive_, to, every]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(io_);
      while (*alive) {
        send_round(to);
        timer.expires_after(every);
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
    }, boost::asio::detached);
  }

  // Ports that had at least one of their requests answered, after
  // reading what has arrived.
  std::size_t answered() {
    std::size_t n = 0;
    for (auto& s : sessions_) {
      s->read_answers();
      n += s->checker.succeeded();
    }
    return n;
  }

  std::size_t size() const { return sessions_.size(); }

 private:
  struct Session {
    Session(boost::asio::io_context& io, const webrtc_direct::udp::endpoint& local)
        : socket(io, local), checker(webrtc_direct::random_ufrag()) {}
    void read_answers() {
      Bytes buf(2048);
      for (;;) {
        webrtc_direct::udp::endpoint from;
        boost::system::error_code ec;
        const std::size_t n = socket.receive_from(boost::asio::buffer(buf), from, 0, ec);
        if (ec) return;
        const ByteView packet(buf.data(), n);
        auto m = webrtc_direct::stun::parse(packet);
        if (m.ok()) (void)checker.on_packet(packet, *m, from);
      }
    }
    webrtc_direct::udp::socket socket;
    webrtc_direct::IceChecker checker;
  };

  boost::asio::io_context& io_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kovra::p2p::testing
