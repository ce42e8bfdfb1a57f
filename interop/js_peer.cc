/*
 * Runs a node script as a child process and talks to it in JSON lines over two pipes. The
 * constructor forks, starts the chain of stdout reads and waits for the child's "ready" event;
 * without it started() stays false and the ready data must not be read. Each parsed object goes
 * into one queue, from which call() takes the answer with its own id and wait_event() a matching
 * event, leaving the rest for later calls. Waiting runs the caller's io_context in short slices,
 * so its other work goes on.
 */
#include "js_peer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/read_until.hpp>
#include <boost/json/src.hpp>
#include <filesystem>

namespace kovra::interop {

#ifndef KOVRA_INTEROP_DIR
#error "KOVRA_INTEROP_DIR must name the interop folder"
#endif

namespace {

// node on a script of this folder, or nothing when the script is missing.
std::vector<std::string> node_command(const std::string& script, std::vector<std::string> args) {
  // An empty argv makes the constructor return before the fork, so pid_ stays -1.
  if (!std::filesystem::exists(std::filesystem::path(KOVRA_INTEROP_DIR) / script)) return {};
  // Node 20 has no global WebSocket without its flag.
  std::vector<std::string> argv{"node", "--experimental-websocket", "--no-warnings", script};
  for (auto& a : args) argv.push_back(std::move(a));
  return argv;
}

}  // namespace

JsPeer::JsPeer(asio::io_context& io, std::string script, std::vector<std::string> args)
    : JsPeer(io, node_command(script, std::move(args))) {}

JsPeer::JsPeer(asio::io_context& io, std::vector<std::string> argv) : io_(io) {
  const std::filesystem::path dir = KOVRA_INTEROP_DIR;
  if (argv.empty() || !std::filesystem::exists(dir / "node_modules" / "libp2p")) return;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child must drop its copy of this write end, or its stdin would never reach end of file.
    close(in[1]);
    close(out[0]);
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached when execvp fails; the parent then reads end of file and stops waiting for "ready".
    _exit(127);
  }
  close(in[0]);
  // If the parent kept this write end, the child's exit would not show as end of file.
  close(out[1]);
  stdin_fd_ = in[1];
  stdout_.emplace(io_, out[0]);
  read_more();
  pump_until([&] {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (it->contains("event") && it->at("event") == "ready") {
        ready_ = *it;
        lines_.erase(it);
        return true;
      }
    }
    return eof_;
  }, std::chrono::seconds(30));
}

JsPeer::~JsPeer() {
  *alive_ = false;
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
    // If the loop above, up to 50 waits of 20 ms, already reaped the child, waitpid gives -1 here
    // and not 0, so no SIGKILL goes to a stale pid.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
}

std::string JsPeer::peer_id() const { return std::string(ready_->at("peer").as_string()); }

std::string JsPeer::address(const std::string& transport) const {
  for (const auto& a : ready_->at("addrs").as_array()) {
    const std::string s(a.as_string());
    // A WebSocket address also holds /tcp/, so tcp is what remains after the other tests.
    const std::string kind = s.find("/quic-v1/") != std::string::npos         ? "quic"
                             : s.find("/webrtc-direct/") != std::string::npos ? "webrtc"
                             : s.find("/ws/") != std::string::npos            ? "ws"
                                                                              : "tcp";
    if (kind == transport) return s;
  }
  return {};
}

void JsPeer::read_more() {
  // The read holds its buffer itself: it may complete (aborted) after this
  // peer is gone, while the io_context runs on for other peers.
  asio::async_read_until(*stdout_, asio::dynamic_buffer(*buffer_), '\n',
                         [this, alive = alive_, keep = buffer_](const boost::system::error_code& ec, std::size_t n) {
                           if (!*alive) return;
                           if (ec) {
                             eof_ = true;
                             return;
                           }
                           const std::string line = buffer_->substr(0, n);
                           // Bytes past the newline belong to the next line and stay. With
                           // {"id":1}, a newline and {"ev in the buffer, n is 9 and {"ev remains.
                           buffer_->erase(0, n);
                           boost::system::error_code pec;
                           auto v = json::parse(line, pec);
                           if (!pec && v.is_object()) lines_.push_back(v.as_object());
                           read_more();
                         });
}

bool JsPeer::pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io_.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::optional<json::object> JsPeer::call(json::object cmd, std::chrono::seconds limit) {
  const std::int64_t id = next_id_++;
  cmd["id"] = id;
  const std::string line = json::serialize(cmd) + "\n";
  if (write(stdin_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
  // A late answer to a call that timed out keeps its old id, so it is not taken for this one's.
  auto answers_this = [id](const json::object& l) {
    return l.contains("id") && l.at("id").to_number<std::int64_t>() == id;
  };
  return take_line(answers_this, limit);
}

std::optional<json::object> JsPeer::wait_event(const std::function<bool(const json::object&)>& match,
                                               std::chrono::seconds limit) {
  return take_line([&](const json::object& l) { return l.contains("event") && match(l); }, limit);
}

std::optional<json::object> JsPeer::take_line(const std::function<bool(const json::object&)>& wanted,
                                              std::chrono::seconds limit) {
  std::optional<json::object> found;
  pump_until([&] {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (wanted(*it)) {
        found = std::move(*it);
        lines_.erase(it);
        return true;
      }
    }
    // The queue is searched before this test, so a line that came just before the end is still
    // found; otherwise the wait ends early with nothing.
    return eof_;
  }, limit);
  return found;
}

}  // namespace kovra::interop
