#include "p2p/ping/ping.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/core/deadline.h"

namespace kovra::p2p::ping {

Ping::Ping(Swarm& swarm, Config config)
    : swarm_(swarm), config_(config), events_(swarm.waker()), alive_(std::make_shared<bool>(true)) {}

Ping::~Ping() { *alive_ = false; }

void Ping::on_inbound_stream(const ConnectionInfo& conn, const std::string&, std::shared_ptr<AsyncStream> stream) {
  auto it = echoing_.find(conn.id);
  const std::size_t open = it == echoing_.end() ? 0 : it->second;
  if (open >= config_.max_inbound_streams_per_connection) {
    stream->reset();
    return;
  }
  if (it == echoing_.end()) it = echoing_.emplace(conn.id, 0).first;
  ++it->second;
  asio::co_spawn(swarm_.executor(), echo(std::move(stream), conn.id), asio::detached);
}

asio::awaitable<void> Ping::echo(std::shared_ptr<AsyncStream> stream, ConnectionId connection) {
  struct Release {
    Ping& ping;
    std::shared_ptr<bool> alive;
    ConnectionId connection;
    ~Release() {
      if (!*alive) return;
      auto it = ping.echoing_.find(connection);
      if (it != ping.echoing_.end() && --it->second == 0) ping.echoing_.erase(it);
    }
  } release{*this, alive_, connection};
  // Bytes read and not yet echoed: whole payloads go back at once, a
  // payload cut between reads waits for its rest.
  std::array<std::uint8_t, kEchoBatch> buf;
  std::size_t held = 0;
  for (;;) {
    auto got = co_await stream->read_some(std::span<std::uint8_t>(buf.data() + held, buf.size() - held));
    if (!got.ok()) break;
    if (*got == 0) {
      // The pinger ended its side between payloads (js-libp2p does so
      // right behind its only one): end ours after the echoes written. A
      // reset here could throw away an echo not yet sent. An end within a
      // payload is no ping.
      if (held != 0) break;
      (void)co_await stream->close_write();
      co_return;
    }
    held += *got;
    const std::size_t whole = held - held % kPayloadSize;
    if (whole == 0) continue;
    auto st = co_await stream->write_all(ByteView(buf.data(), whole));
    if (!st.ok()) break;
    std::memmove(buf.data(), buf.data() + whole, held - whole);
    held -= whole;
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
