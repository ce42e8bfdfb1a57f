#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::interop {

namespace asio = boost::asio;
namespace json = boost::json;

// The text member `key` of an answer or event, empty when it is missing or
// not a text.
inline std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A js-libp2p peer (interop/peer.mjs under node) run as a child process.
// Commands go to its stdin as JSON lines; its stdout lines are collected
// while the caller's io_context runs, so the C++ swarm keeps working
// while we wait for the peer.
class JsPeer {
 public:
  // Starts node on script (a file of this folder) with the given
  // arguments; false from started() when node or the script is missing.
  explicit JsPeer(asio::io_context& io, std::string script = "peer.mjs", std::vector<std::string> args = {});
  // Runs argv (its first word found on PATH) in the interop folder, e.g.
  // node inside a network namespace.
  JsPeer(asio::io_context& io, std::vector<std::string> argv);
  ~JsPeer();
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;

  bool started() const { return pid_ > 0 && ready_.has_value(); }
  const json::object& ready() const { return *ready_; }
  std::string peer_id() const;
  // The peer's address for a transport ("tcp", "ws", "quic" or "webrtc").
  std::string address(const std::string& transport) const;

  // Sends cmd and runs io until the peer answers it (nullopt on time-out).
  std::optional<json::object> call(json::object cmd, std::chrono::seconds limit = std::chrono::seconds(30));
  // Runs io until an event line satisfying match arrives.
  std::optional<json::object> wait_event(const std::function<bool(const json::object&)>& match,
                                         std::chrono::seconds limit = std::chrono::seconds(15));

 private:
  void read_more();
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit);
  // Runs io until a collected line satisfies wanted, and removes it.
  std::optional<json::object> take_line(const std::function<bool(const json::object&)>& wanted,
                                        std::chrono::seconds limit);

  asio::io_context& io_;
  int pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<asio::posix::stream_descriptor> stdout_;
  std::shared_ptr<std::string> buffer_ = std::make_shared<std::string>();
  std::deque<json::object> lines_;
  std::optional<json::object> ready_;
  std::int64_t next_id_ = 1;
  bool eof_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kovra::interop
