// The server runs each connection's work on its source address's lane, the
// sources in rotation: a caller from a new address waits for one piece of
// work of each busy address, not behind every request a flood from one
// address has queued. A one-thread server shows it: while its thread is
// held, one address sends a request on each of many connections and then
// a second address sends one; once the thread is free, the order in which
// the handlers start tells where the newcomer was served.
#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <gtest/gtest.h>

#include "api/http/server.h"
#include "api/http/test_client.h"

namespace kovra::api::http {
namespace source_fairness_test {

using asio::ip::tcp;
using testing::RunningServer;

struct Started {
  std::mutex mu;
  std::vector<std::string> who;
  void add(std::string w) {
    std::lock_guard lk(mu);
    who.push_back(std::move(w));
  }
  size_t count() {
    std::lock_guard lk(mu);
    return who.size();
  }
};

Router fairness_router(Started& started, std::atomic<bool>& held, std::shared_future<void> gate) {
  Router r;
  // Holds the server's one thread until the test opens the gate.
  r.get("/hold", [&held, gate](Request&) -> asio::awaitable<Reply> {
    held = true;
    gate.wait();
    co_return text_response(bhttp::status::ok, "held");
  });
  r.get("/who/:name", [&started](Request& req) -> asio::awaitable<Reply> {
    started.add(std::string(*req.param("name")));
    co_return text_response(bhttp::status::ok, "ok");
  });
  return r;
}

tcp::socket connect_from(asio::io_context& io, const char* source, uint16_t port) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind({asio::ip::make_address(source), 0});
  s.connect({asio::ip::address_v4::loopback(), port});
  return s;
}

void send_get(tcp::socket& s, const std::string& target) {
  const std::string raw = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(s, asio::buffer(raw));
}

template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST(SourceFairness, ANewcomerIsServedAfterOnePieceOfABusyAddressNotBehindItsQueue) {
  constexpr int kFlood = 24;
  Started started;
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  std::atomic<bool> held{false};
  RunningServer server(fairness_router(started, held, gate), {}, 1);
  asio::io_context io;
  // Every connection is in before the thread is held, so that accepting
  // plays no part in the order.
  tcp::socket holder = connect_from(io, "127.0.0.1", server.port());
  std::vector<tcp::socket> flood;
  for (int i = 0; i < kFlood; ++i) flood.push_back(connect_from(io, "127.0.0.1", server.port()));
  tcp::socket newcomer = connect_from(io, "127.0.0.2", server.port());
  ASSERT_TRUE(wait_for([&] { return server.server().open_connections() == kFlood + 2u; }, std::chrono::seconds(30)));

  send_get(holder, "/hold");
  ASSERT_TRUE(wait_for([&] { return held.load(); }, std::chrono::seconds(30)));
  // Loopback delivers the bytes as each write returns: all of them wait
  // for the held thread.
  for (int i = 0; i < kFlood; ++i) send_get(flood[i], "/who/flood" + std::to_string(i));
  send_get(newcomer, "/who/newcomer");
  open_gate.set_value();
  ASSERT_TRUE(wait_for([&] { return started.count() == kFlood + 1u; }, std::chrono::seconds(60)));

  std::lock_guard lk(started.mu);
  const auto at = std::find(started.who.begin(), started.who.end(), "newcomer") - started.who.begin();
  // One piece of the flood's work may come first (its head read, say):
  // the newcomer is among the first few, where before it came after all.
  EXPECT_LE(at, 3) << "the newcomer's handler started " << at << "th of " << started.who.size();
  // The flood's own requests keep their order among themselves.
  std::vector<std::string> flood_order;
  for (const std::string& w : started.who) {
    if (w != "newcomer") flood_order.push_back(w);
  }
  for (int i = 0; i < kFlood; ++i) EXPECT_EQ(flood_order[i], "flood" + std::to_string(i));
}

}  // namespace source_fairness_test
}  // namespace kovra::api::http
