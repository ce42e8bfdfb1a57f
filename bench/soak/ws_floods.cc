/*
 * Runs four clients against a node's WebSocket endpoints and gathers their figures for a report.
 * Three of them are HeldConnections, each given an opener that upgrades a raw TCP socket by hand
 * and returns it to be held; the fourth is a Beast coroutine that behaves as a normal client, one
 * session after another. Openers count through atomics, while the normal client's samples sit
 * under mu_, which report also takes. The count of dropped flood connections is stored only once
 * every thread has been joined, so it reads 0 until run is about to return.
 */
#include "ws_floods.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "soak_clients.h"

namespace kovra::bench {
namespace {

namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
// Awaits with this token return the error code in a tuple instead of throwing, so honest_session
// can simply stop at the first failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Sessions holding an unfinished frame, on each socket.
constexpr int kUnfinishedFrames = 30;
constexpr std::uint64_t kFrameAnnounced = 15'000'000;
// All but the last 64 KiB of it, so it never completes.
constexpr std::size_t kFrameSent = kFrameAnnounced - 64 * 1024;
// Telemetry connections kept open from one address.
constexpr int kTelemetryFlood = 1'500;
// The close frame a node sends for a message past its limit (1009).
constexpr std::string_view kCloseTooBig = "\x88\x02\x03\xf1";

std::optional<tcp::socket> connect_from(asio::io_context& io, const char* from, std::uint16_t port) {
  tcp::socket s(io);
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  // Binding to `from` decides which address the node sees as the peer, which keeps the flood, the
  // unfinished frames and the normal client apart. Port 0 lets the kernel choose.
  if (!ec) s.bind({asio::ip::make_address(from), 0}, ec);
  if (!ec) s.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return std::nullopt;
  return s;
}

// Writes all of `data` or gives up at the deadline; never blocks past it.
bool write_until(tcp::socket& s, std::string_view data, Clock::time_point deadline) {
  boost::system::error_code ec;
  s.non_blocking(true, ec);
  std::size_t done = 0;
  while (done < data.size() && Clock::now() < deadline) {
    // May accept only part of the data. When the send buffer is full it returns 0 with
    // would_block, so `done` stays put and the loop retries after 1 ms.
    done += s.write_some(asio::buffer(data.substr(done)), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (ec) {
      break;
    }
  }
  // Reuses ec, so the result rests on `done` alone.
  s.non_blocking(false, ec);
  return done == data.size();
}

// What arrived so far, without waiting.
std::string read_ready(tcp::socket& s) {
  std::string got;
  char chunk[4096];
  ssize_t n;
  while ((n = ::recv(s.native_handle(), chunk, sizeof chunk, MSG_DONTWAIT)) > 0) got.append(chunk, static_cast<std::size_t>(n));
  return got;
}

// Sends an upgrade for `target` and waits up to five seconds for the head
// of the answer: its status, 0 when none came.
int upgrade(tcp::socket& s, const std::string& target) {
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  if (!write_until(s, request, deadline)) return 0;
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline && head.size() < 4096) {
    head += read_ready(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // "HTTP/1.1 " takes 9 characters, so the status fills positions 9 to 11 and at least 12 are
  // needed: "HTTP/1.1 503 ..." gives 503. Frame bytes that arrived together with the head are
  // dropped with it.
  if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) return 0;
  return std::atoi(head.substr(9, 3).c_str());
}

std::string unfinished_frame() {
  // 0x81 is a final text frame; 0xff sets the mask bit and length code 127, which means a 64-bit
  // length follows.
  std::string frame = "\x81\xff";
  // Network byte order, highest byte first: 15,000,000 becomes 00 00 00 00 00 e4 e1 c0. With the 4
  // mask bytes the header is 14 bytes, and 14,934,464 payload bytes follow it.
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((kFrameAnnounced >> shift) & 0xff));
  frame.append(4, '\0');
  frame.append(kFrameSent, 'x');
  return frame;
}

// Opens a session on `target` and sends it the unfinished frame; counts
// the frames sent and the 1009 closes that came back for them.
HeldConnections::Open holding_frames(const char* from, std::uint16_t port, std::string target, const std::string& frame,
                                     std::atomic<std::uint64_t>& sent, std::atomic<std::uint64_t>& too_big) {
  // The frame and both counters are captured by reference, so they must outlive every use of the
  // opener; the frame is shared to avoid a 15 MB copy for each session.
  return [from, port, target, &frame, &sent, &too_big](asio::io_context& io) -> std::optional<tcp::socket> {
    auto s = connect_from(io, from, port);
    if (!s || upgrade(*s, target) != 101) return std::nullopt;
    // The result is ignored because the node may close midway and cut the write short; the session
    // counts as sent either way.
    write_until(*s, frame, Clock::now() + std::chrono::seconds(10));
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Searches all the bytes received, since telemetry snapshots may come before the close frame.
    // Only what has arrived 5 ms after the write is looked at.
    if (read_ready(*s).find(kCloseTooBig) != std::string::npos) ++too_big;
    return s;
  };
}

struct HonestSession {
  // A field left empty shows that the session ended before that measurement.
  std::optional<double> upgrade_ms, frame_gap_ms;
};

// Upgrades, reads two snapshots and closes; each step within ten seconds.
asio::awaitable<void> honest_session(std::uint16_t port, HonestSession& out) {
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  auto& stream = beast::get_lowest_layer(ws);
  // This one deadline spans the connect and the handshake together; it is set anew before each
  // read and before the close.
  stream.expires_after(std::chrono::seconds(10));
  const auto t0 = Clock::now();
  auto [cec] = co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kTuple);
  if (cec) co_return;
  auto [hec] = co_await ws.async_handshake("127.0.0.1", "/telemetry/ws", kTuple);
  if (hec) co_return;
  out.upgrade_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  beast::flat_buffer buffer;
  stream.expires_after(std::chrono::seconds(10));
  // The buffer is not cleared between reads, so the second snapshot is appended to the first; only
  // arrival times matter here.
  auto [r1, n1] = co_await ws.async_read(buffer, kTuple);
  if (r1) co_return;
  const auto first = Clock::now();
  stream.expires_after(std::chrono::seconds(10));
  auto [r2, n2] = co_await ws.async_read(buffer, kTuple);
  if (r2) co_return;
  out.frame_gap_ms = std::chrono::duration<double, std::milli>(Clock::now() - first).count();
  stream.expires_after(std::chrono::seconds(5));
  co_await ws.async_close(websocket::close_code::normal, kTuple);
}

}  // namespace

void WebSocketFloods::honest_telemetry(const std::atomic<bool>& stop) {
  while (!stop) {
    asio::io_context io;
    HonestSession got;
    asio::co_spawn(io, honest_session(telemetry_port_, got), asio::detached);
    // The coroutine's deadlines add up to 10 + 10 + 10 + 5 = 35 seconds, so it ends by itself
    // within these 40, and `got` is still alive whenever it writes to it.
    io.run_for(std::chrono::seconds(40));
    {
      std::lock_guard lock(mu_);
      if (got.upgrade_ms) honest_upgrade_ms_.push_back(*got.upgrade_ms);
      // A missing gap marks the session as failed, whichever step broke off. A session that
      // upgraded but got no second snapshot still adds its upgrade time and also counts as failed.
      if (got.frame_gap_ms) {
        honest_frame_gap_ms_.push_back(*got.frame_gap_ms);
      } else {
        ++honest_failed_;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void WebSocketFloods::run(const std::atomic<bool>& stop) {
  // Declared before the connections that refer to it, and kept alive until the joins below.
  const std::string frame = unfinished_frame();
  HeldConnections generate(kUnfinishedFrames, holding_frames("127.0.0.7", control_port_, "/ws/generate", frame,
                                                             generate_frames, generate_too_big));
  HeldConnections telemetry(kUnfinishedFrames, holding_frames("127.0.0.7", telemetry_port_, "/telemetry/ws", frame,
                                                              telemetry_frames, telemetry_too_big));
  // Upgraded and then silent: neither reading snapshots nor answering pings.
  HeldConnections flood(kTelemetryFlood, [this](asio::io_context& io) -> std::optional<tcp::socket> {
    auto s = connect_from(io, "127.0.0.6", telemetry_port_);
    if (!s) return s;
    // 101 keeps the socket and 503 counts as refused; any other status, including 0 for no answer,
    // is dropped uncounted.
    const int status = upgrade(*s, "/telemetry/ws");
    if (status == 101) {
      ++flood_upgraded;
      return s;
    }
    if (status == 503) ++flood_refused;
    return std::nullopt;
  });
  std::vector<std::thread> threads;
  for (HeldConnections* held : {&generate, &telemetry, &flood}) {
    threads.emplace_back([held, &stop] { held->run(stop); });
  }
  threads.emplace_back([this, &stop] { honest_telemetry(stop); });
  // The threads use this function's locals by pointer and reference, so all must end before it
  // returns.
  for (auto& t : threads) t.join();
  flood_dropped = flood.cut.load();
}

std::string WebSocketFloods::report() const {
  // run may still be adding samples on another thread, so the vectors are read under the lock.
  std::lock_guard lock(mu_);
  char text[1024];
  // Output past the buffer is cut off by snprintf. The session count is the number of gap samples,
  // that is, of sessions that saw two snapshots, and the maximum is taken only if there is one.
  std::snprintf(text, sizeof text,
                "unfinished 15 MB frames: /ws/generate %llu sent, %llu closed with 1009; telemetry %llu sent, %llu "
                "closed with 1009\n"
                "telemetry flood from one address (%d held): %llu upgraded, %llu refused 503, %llu dropped later\n"
                "honest telemetry client: %zu sessions, %llu failed, upgrade p50 %.2f ms p99 %.2f ms, snapshot gap "
                "p50 %.0f ms max %.0f ms\n",
                static_cast<unsigned long long>(generate_frames.load()),
                static_cast<unsigned long long>(generate_too_big.load()),
                static_cast<unsigned long long>(telemetry_frames.load()),
                static_cast<unsigned long long>(telemetry_too_big.load()), kTelemetryFlood,
                static_cast<unsigned long long>(flood_upgraded.load()),
                static_cast<unsigned long long>(flood_refused.load()),
                static_cast<unsigned long long>(flood_dropped.load()), honest_frame_gap_ms_.size(),
                static_cast<unsigned long long>(honest_failed_), percentile(honest_upgrade_ms_, 0.5),
                percentile(honest_upgrade_ms_, 0.99), percentile(honest_frame_gap_ms_, 0.5),
                honest_frame_gap_ms_.empty() ? 0.0
                                             : *std::max_element(honest_frame_gap_ms_.begin(), honest_frame_gap_ms_.end()));
  return text;
}

}  // namespace kovra::bench
