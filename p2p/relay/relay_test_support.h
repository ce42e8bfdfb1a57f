#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>

#include "p2p/core/async_stream.h"

// What the relay tests share: running the io until a condition holds, and
// the far end of a circuit that echoes.
namespace kovra::p2p::relay::test_support {

template <typename F>
bool run_until(asio::io_context& io, F done, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(5));
  return done();
}

// Sends back what arrives on s until the peer closes its side, then closes ours.
inline asio::awaitable<void> echo_back(std::shared_ptr<AsyncStream> s) {
  std::uint8_t buf[8192];
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n.ok()) co_return;
    if (*n == 0) break;
    if (!(co_await s->write_all(ByteView(buf, *n))).ok()) co_return;
  }
  (void)co_await s->close_write();
}

}  // namespace kovra::p2p::relay::test_support
