/*
 * Two loads on the node's request reader, both built from raw sockets so that a request can be
 * left unfinished. The chunk-line clients each loop on their own thread, writing until the node
 * reacts and then sorting its answer into atomic counters. The waves run on the caller's thread:
 * open, hold, measure, close, wait, measure again, with finished waves kept under a mutex. Both
 * text methods can therefore be called while a run is still going.
 */
#include "request_floods.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "soak_clients.h"

namespace kovra::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPiece = 64 * 1024;
// 268,435,456 bytes, which is exactly 4096 pieces of kPiece, so a line stops at this length and
// not past it.
constexpr std::size_t kMostPerLine = std::size_t{256} << 20;

// True once the node has sent something or closed; never blocks.
bool answered(tcp::socket& s) {
  char c;
  // MSG_PEEK leaves the byte in the socket, so the later read still gets the reply from its start.
  // A result of 0 means the node closed, which counts as an answer, as does an error other than
  // "nothing there yet".
  const ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
  if (n >= 0) return true;
  return !(errno == EAGAIN || errno == EWOULDBLOCK);
}

void raise_max(std::atomic<std::uint64_t>& most, std::uint64_t n) {
  std::uint64_t seen = most.load();
  // A failed exchange loads the current maximum into seen, so the loop ends either when n is
  // stored or when another thread has stored something at least as large.
  while (n > seen && !most.compare_exchange_weak(seen, n)) {
  }
}

std::string mib(std::uint64_t kib) { return std::to_string(kib / 1024); }

}  // namespace

void EndlessChunkLines::run(const std::atomic<bool>& stop) {
  std::vector<std::thread> threads;
  for (int i = 0; i < clients_; ++i) threads.emplace_back([this, &stop] { one_client(stop); });
  for (auto& t : threads) t.join();
}

void EndlessChunkLines::one_client(const std::atomic<bool>& stop) {
  // With in_trailer_ the body is complete: a two-byte chunk "{}", the zero chunk, then a trailer
  // field whose value never ends. Otherwise the first chunk-size line is left open inside an
  // extension, so no chunk data is ever reached.
  const std::string head =
      "POST /submit-draft HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      std::string(in_trailer_ ? "2\r\n{}\r\n0\r\nX-Trailer: " : "10;e=");
  const std::string piece(kPiece, 'e');
  asio::io_context io;
  while (!stop) {
    auto s = open_socket(io, port_);
    // A failed connect is not counted as a line, so lines stays equal to refused_400 plus
    // other_answer once each client has finished its round.
    if (!s) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    ++lines;
    boost::system::error_code ec;
    asio::write(*s, asio::buffer(head), ec);
    std::uint64_t line = 0;
    // The check for an answer comes between pieces, so up to one piece may go out after the node
    // has replied. Only pieces written whole are counted, and the head is not.
    while (!ec && !stop && line < kMostPerLine && !answered(*s)) {
      asio::write(*s, asio::buffer(piece), ec);
      if (!ec) line += piece.size();
    }
    sent += line;
    raise_max(most_sent, line);
    char reply[64];
    // Tried even after a failed write, because the node may have answered before it closed. The
    // call sets ec anew; on failure n is 0, and the empty view counts as other_answer.
    const std::size_t n = s->read_some(asio::buffer(reply), ec);
    if (std::string_view(reply, n).starts_with("HTTP/1.1 400")) {
      ++refused_400;
    } else {
      ++other_answer;
    }
    // Ten lines a second a client: the point is what the node holds, not
    // the loopback traffic of the lines' rest, which the node drops.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string EndlessChunkLines::text() const {
  return std::to_string(lines.load()) + " lines, " + std::to_string(refused_400.load()) + " answered 400, " +
         std::to_string(other_answer.load()) + " otherwise; most sent before the answer " +
         std::to_string(most_sent.load() / 1024) + " KiB, " + std::to_string(sent.load() >> 20) + " MiB in all";
}

void HeldBodyWaves::run(const std::atomic<bool>& stop) {
  const std::string head = "POST /submit-draft HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body_bytes_) + "\r\n\r\n";
  // One byte short of the announced length, so the node keeps waiting for the rest and the request
  // never completes. body_bytes_ must be at least 1, since the subtraction is unsigned.
  const std::string opening = head + std::string(body_bytes_ - 1, ' ');
  // Sleeps in steps of 100 ms so that a stop cuts a long hold or quiet time short.
  const auto pause = [&](int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (!stop && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  while (!stop) {
    Wave wave{0, rss_kib_(), 0, 0};
    {
      // The inner block is what closes the wave: leaving it destroys all held sockets together.
      // The sockets are declared after io because they must go before the context they belong to.
      asio::io_context io;
      std::vector<tcp::socket> held;
      for (int i = 0; i < connections_ && !stop; ++i) {
        auto s = open_socket(io, port_);
        // A connection that fails to open is not tried again in this wave, so held can be below
        // connections_.
        if (!s) continue;
        boost::system::error_code ec;
        asio::write(*s, asio::buffer(opening), ec);
        if (!ec) held.push_back(std::move(*s));
      }
      pause(hold_seconds_);
      // The ones the node refused (connection cap, body budget) are gone.
      for (auto& s : held) wave.held += answered(s) ? 0 : 1;
      // Read before the block ends, while the sockets are still open.
      wave.rss_held_kib = rss_kib_();
    }
    pause(quiet_seconds_);
    wave.rss_after_kib = rss_kib_();
    // A wave cut short by stop is dropped, since its hold or quiet time was not the full one.
    if (stop) break;
    std::lock_guard<std::mutex> g(mu_);
    waves_.push_back(wave);
  }
}

std::string HeldBodyWaves::text() const {
  std::lock_guard<std::mutex> g(mu_);
  std::string out = std::to_string(waves_.size()) + " waves of " + std::to_string(connections_) + " x " +
                    std::to_string(body_bytes_ / 1024) + " KiB held " + std::to_string(hold_seconds_) +
                    " s; rss MiB before / held / " + std::to_string(quiet_seconds_) + " s after closing:";
  for (const Wave& w : waves_) {
    out += " " + mib(w.rss_before_kib) + "/" + mib(w.rss_held_kib) + "/" + mib(w.rss_after_kib) + " (" +
           std::to_string(w.held) + " held)";
  }
  return out;
}

}  // namespace kovra::bench
