#include "peer_floods_relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

#include "p2p/relay/circuit.pb.h"
#include "p2p/relay/framing.h"
#include "peer_floods_hosts.h"

namespace kovra::bench {

namespace asio = boost::asio;
namespace relay = p2p::relay;

namespace {

// A refused member of the crowd comes back under a new id after this.
constexpr auto kRetry = std::chrono::seconds(5);
// The newcomer asks this long after the crowd starts, then again and again.
constexpr auto kNewcomerFirst = std::chrono::seconds(10);
constexpr auto kNewcomerEvery = std::chrono::seconds(15);

// Waits d, or less once stop is set.
asio::awaitable<void> pause(const std::atomic<bool>& stop, std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (auto end = std::chrono::steady_clock::now() + d; !stop && std::chrono::steady_clock::now() < end;) {
    t.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(200),
                                                                  end - std::chrono::steady_clock::now()));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

enum class Answer { kGranted, kRefused, kNone };

// One peer id on one connection from ip: asks for a reservation.
struct Member {
  std::unique_ptr<p2p::Swarm> swarm;
  p2p::ConnectionId connection = 0;
  // Hop streams waiting for an answer, reset at stop.
  std::set<std::shared_ptr<p2p::AsyncStream>>& asking;
  // Swarms done with, disconnected and kept until the flood ends: a swarm
  // must not go while a dial of its own may still be under way.
  std::vector<std::unique_ptr<p2p::Swarm>>& done;
  ~Member() { let_go(); }
  void let_go() {
    if (!swarm) return;
    for (const auto& c : swarm->connections()) swarm->disconnect(c.peer);
    done.push_back(std::move(swarm));
  }

  asio::awaitable<Answer> reserve(asio::io_context& io, const std::string& ip, std::uint16_t port) {
    swarm = swarm_from(io, ip);
    if (!swarm) co_return Answer::kNone;
    auto conn = co_await swarm->connect(node_tcp_address(port));
    if (!conn.ok()) co_return Answer::kNone;
    connection = *conn;
    std::vector<std::string> protocols{std::string(relay::kHopProtocol)};
    auto opened = co_await swarm->open_stream(connection, std::move(protocols));
    if (!opened.ok()) co_return Answer::kNone;
    relay::pb::HopMessage req;
    req.set_type(relay::pb::HopMessage::RESERVE);
    asking.insert(opened->stream);
    std::optional<relay::pb::HopMessage> resp;
    if ((co_await relay::write_message(*opened->stream, req)).ok()) {
      resp = co_await relay::read_message<relay::pb::HopMessage>(*opened->stream);
    }
    asking.erase(opened->stream);
    opened->stream->reset();
    if (!resp) co_return Answer::kNone;
    co_return resp->status() == relay::pb::OK && resp->has_reservation() ? Answer::kGranted : Answer::kRefused;
  }
  // Whether the connection is still up; drains the swarm's events.
  bool connected() {
    bool up = true;
    while (auto e = swarm->poll_event()) {
      if (auto* c = std::get_if<p2p::swarm_event::ConnectionClosed>(&*e); c && c->connection == connection) up = false;
    }
    return up && !swarm->connections().empty();
  }
};

}  // namespace

void RelayReservationFlood::run(const std::atomic<bool>& stop) {
  asio::io_context io;
  std::set<std::shared_ptr<p2p::AsyncStream>> asking;
  std::vector<std::unique_ptr<p2p::Swarm>> done;
  int running = 0;
  auto one = [this, &io, &stop, &asking, &done, &running](std::string ip) -> asio::awaitable<void> {
    ++running;
    while (!stop) {
      Member m{nullptr, 0, asking, done};
      ++asked;
      const Answer a = co_await m.reserve(io, ip, port_);
      if (a == Answer::kGranted) {
        ++granted;
        const auto now = ++held;
        for (auto peak = held_peak.load(); now > peak && !held_peak.compare_exchange_weak(peak, now);) {
        }
        while (!stop && m.connected()) co_await pause(stop, std::chrono::seconds(1));
        --held;
        continue;
      }
      ++(a == Answer::kRefused ? refused : no_answer);
      m.let_go();
      co_await pause(stop, kRetry);
    }
    --running;
  };
  for (const auto& ip : crowd_) {
    for (int i = 0; i < ids_per_address_; ++i) asio::co_spawn(io, one(ip), asio::detached);
  }
  asio::co_spawn(io, [this, &io, &stop, &asking, &done, &running]() -> asio::awaitable<void> {
    ++running;
    co_await pause(stop, kNewcomerFirst);
    while (!stop) {
      Member m{nullptr, 0, asking, done};
      ++newcomer_asked;
      if (co_await m.reserve(io, newcomer_, port_) == Answer::kGranted) ++newcomer_granted;
      co_await pause(stop, kNewcomerEvery);
    }
    --running;
  }, asio::detached);
  while (!stop) io.run_for(std::chrono::milliseconds(200));
  // Lets every coroutine see stop and let go of its swarm; a dial under
  // way ends within its own time-out.
  for (const auto& s : std::set(asking)) s->reset();
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       running > 0 && std::chrono::steady_clock::now() < end;) {
    io.run_for(std::chrono::milliseconds(50));
  }
  io.run_for(std::chrono::milliseconds(200));
}

std::string RelayReservationFlood::report() const {
  char line[512];
  std::snprintf(line, sizeof line,
                "relay reservations: %d peer ids at a time from each of %zu addresses asked %llu times, %llu granted "
                "(at most %lld held at once), %llu refused, %llu unanswered; a newcomer from %s: %llu of %llu granted\n",
                ids_per_address_, crowd_.size(), static_cast<unsigned long long>(asked.load()),
                static_cast<unsigned long long>(granted.load()), static_cast<long long>(held_peak.load()),
                static_cast<unsigned long long>(refused.load()), static_cast<unsigned long long>(no_answer.load()),
                newcomer_.c_str(), static_cast<unsigned long long>(newcomer_granted.load()),
                static_cast<unsigned long long>(newcomer_asked.load()));
  return line;
}

}  // namespace kovra::bench
