#include "p2p/ping/ping.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/core/deadline.h"

namespace kovra::p2p::ping {

Ping::Ping(Swarm& swarm, Config config)
    : swarm_(swarm), config_(config), events_(swarm.waker()), alive_(std::make_shared<bool>(true)) {}

Ping::~Ping() { *alive_ = false; }

void Ping::on_inbound_stream(const ConnectionInfo&, const std::string&, std::shared_ptr<AsyncStream> stream) {
  asio::co_spawn(swarm_.executor(), echo(std::move(stream)), asio::detached);
}

asio::awaitable<void> Ping::echo(std::shared_ptr<AsyncStream> stream) {
  std::uint8_t buf[kPayloadSize];
  for (;;) {
    auto first = co_await stream->read_some(std::span<std::uint8_t>(buf, kPayloadSize));
    if (first.ok() && *first == 0) {
      // The pinger ended its side between payloads (js-libp2p does so
      // right behind its only one): end ours after the echoes written. A
      // reset here could throw away an echo not yet sent.
      (void)co_await stream->close_write();
      co_return;
    }
    if (!first.ok()) break;
    auto st = co_await read_exact(*stream, std::span<std::uint8_t>(buf + *first, kPayloadSize - *first));
    if (!st.ok()) break;
    st = co_await stream->write_all(ByteView(buf, kPayloadSize));
    if (!st.ok()) break;
  }
  stream->reset();
}

void Ping::on_connection_established(const ConnectionInfo& conn) {
  live_.insert(conn.id);
  asio::co_spawn(swarm_.executor(), pinger(conn), asio::detached);
}

void Ping::on_connection_closed(const ConnectionInfo& conn) { live_.erase(conn.id); }

asio::awaitable<void> Ping::pinger(ConnectionInfo conn) {
  auto alive = alive_;
  asio::steady_timer timer(swarm_.executor());
  std::shared_ptr<AsyncStream> stream;
  std::vector<std::string> protocols{std::string(kProtocolId)};
  while (*alive && live_.count(conn.id)) {
    std::string error;
    std::optional<std::chrono::microseconds> rtt;
    {
      auto guard_stream = std::make_shared<std::shared_ptr<AsyncStream>>();
      // The time-out covers opening the stream and the round trip.
      Deadline limit(swarm_.executor(), config_.timeout, [guard_stream] {
        if (*guard_stream) (*guard_stream)->reset();
      });
      if (!stream) {
        auto opened = co_await swarm_.open_stream(conn.id, protocols);
        if (!*alive) co_return;
        if (opened.ok()) stream = opened->stream;
        else error = opened.error().message();
      }
      if (stream) {
        *guard_stream = stream;
        std::uint8_t payload[kPayloadSize], echo[kPayloadSize];
        RAND_bytes(payload, sizeof payload);
        const auto start = std::chrono::steady_clock::now();
        auto st = co_await stream->write_all(ByteView(payload, kPayloadSize));
        if (st.ok()) st = co_await read_exact(*stream, echo);
        if (!*alive) co_return;
        if (st.ok() && std::equal(payload, payload + kPayloadSize, echo)) {
          rtt = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
          // One stream per ping: js-libp2p gives up on a ping stream that
          // stays silent for 10 s, shorter than our interval.
          (void)co_await stream->close_write();
          stream.reset();
        } else {
          error = st.ok() ? "ping payload mismatch" : st.error().message();
          stream->reset();
          stream.reset();
        }
      }
    }
    if (!live_.count(conn.id)) break;
    if (rtt) error.clear();
    events_.push(Event{conn.peer, conn.id, rtt, error.empty() && !rtt ? "ping failed" : error});
    timer.expires_after(config_.interval);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (stream && *alive) stream->reset();
}

}  // namespace kovra::p2p::ping
