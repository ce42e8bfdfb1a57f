#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kovra::p2p::tcp {

namespace asio = boost::asio;

// Closes refused sockets on a thread beside the event loop. Closing a
// TCP socket on loopback runs the peer's side of the teardown inside the
// close call: a peer redialling as fast as it is refused spent a fifth of
// the event loop's time in close() alone.
//
// One per execution context, its thread started with the first socket.
// The thread takes what has gathered in one go and pauses a moment after
// each batch, so a flood costs the caller one wake-up per batch, not one
// per socket.
// At most max_waiting descriptors wait for it; past that a socket is
// closed at once by the caller, so a flood never holds more descriptors
// than that. Whatever still waits when the context shuts down is closed
// before the thread ends.
class SocketCloser : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  static constexpr std::size_t kMaxWaiting = 1024;
  // How long the thread lets sockets gather after a batch.
  static constexpr std::chrono::milliseconds kGather{1};

  explicit SocketCloser(asio::execution_context& context);
  ~SocketCloser() override;

  static SocketCloser& of(const asio::any_io_executor& ex);

  // Takes the socket out of its reactor and has it closed. The socket is
  // closed (not open) when this returns, whichever way it went.
  void close(asio::ip::tcp::socket& socket);

  // Sockets closed so far, by the thread or by the caller.
  std::uint64_t closed() const;

 private:
  void shutdown() override;
  void serve();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<int> waiting_;
  bool asleep_ = false;  // the thread waits for a wake-up, not in its pause
  std::atomic<bool> stopping_{false};
  std::uint64_t closed_ = 0;
  std::thread thread_;
};

}  // namespace kovra::p2p::tcp
