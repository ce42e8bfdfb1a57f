/*
 * Puts a node's text engine under load that is never read or is abandoned, while an honest
 * caller's latency is measured beside it. A temporary folder holds the engine's script, and the
 * environment strings point the node at it, so that object has to outlive the node's use of the
 * folder. The floods run on threads added to the caller's list and borrow both the stop flag and
 * the flood object, so the threads must be joined before either goes away. Their counts are
 * atomics, while the endless answer's results are plain fields, to be written and reported in
 * order.
 */
#include "api_floods_chats.h"

#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>

#include "soak_clients.h"
#include "source_socket.h"

namespace kovra::bench {
namespace {

using Clock = std::chrono::steady_clock;

// KOVRA_SOAK_STUCK_STREAMS sets another number (0 for none), to see how
// much of the honest chat's latency is the engine's time for them.
int stuck_streams() {
  // Read afresh on each call, by the flood thread and again by report(), so the variable must stay
  // the same through a run. Text that is no number gives 0 from atoi, which means no streams.
  const char* n = std::getenv("KOVRA_SOAK_STUCK_STREAMS");
  return n != nullptr ? std::atoi(n) : 16;
}
constexpr auto kStreamHold = std::chrono::seconds(35);
constexpr int kStuckSessions = 8;
constexpr auto kSessionHold = std::chrono::seconds(45);
// Callers who leave: this many threads, each sending this many a second.
constexpr int kLeavers = 4;
// Per thread: 1000 / 5 gives a start every 200 ms, so the four threads send at most 20 a second
// together.
constexpr int kLeavesPerSecond = 5;
constexpr std::size_t kAnswerBound = 1024 * 1024;

// The chat template's tokens, as the node formats a prompt, then the
// three prompts' rules.
constexpr const char kScript[] = R"(
token 128000 "<|begin_of_text|>"
token 128009 "<|eot_id|>"
token 1 "<|start_header_id|>"
token 2 "<|end_header_id|>"
token 3 "user"
token 4 "assistant"
token 5 "\n\n"
token 6 "hi"
token 10 "Hello"
token 11 " world"
token 50 "flood"
token 51 "@THOUSAND@"
token 52 "drip"
token 53 "z"
bos 128000
reply 6 128009 1 4 2 5 => "Hello world"
after 50 128009 1 4 2 5 => 51:10
after 50 => 51:10
after 51 => 51:10
after 52 128009 1 4 2 5 => 53:10
after 53 => 53:10
)";

// `content` goes in unescaped, so it must already be valid inside a JSON string. `extra` lands
// after the messages array and so has to bring its own leading comma, as kEndless does.
std::string chat_body(const std::string& content, const std::string& extra = "") {
  return R"({"messages":[{"role":"user","content":")" + content + R"("}])" + extra + "}";
}
constexpr const char* kEndless = R"(,"max_tokens":4000000000)";

// The Content-Length lets the node see a complete request while the connection stays open, which
// the clients that send and then never read depend on.
std::string raw_post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One masked text frame (a zero key: the payload goes as it is).
std::string text_frame(const std::string& payload) {
  // 0x81 marks a final fragment holding text. The top bit of the next byte says the frame is
  // masked, as WebSocket requires of clients. A 40-byte payload gives 0x80 | 40 = 0xA8 there.
  std::string frame = "\x81";
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    // 126 announces a 16-bit length, high byte first: 300 bytes become 0x01 0x2C. Two bytes reach
    // only 65,535, so a payload must not be longer.
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  }
  frame.append(4, '\0');
  return frame + payload;
}

// Whether the node has closed or reset the socket, whatever data of its
// still waits unread (which this never reads).
bool node_closed(tcp::socket& s) {
  // POLLIN is not asked for, so waiting data alone does not wake the poll. POLLHUP and POLLERR are
  // reported unasked, and the zero time-out makes this a mere glance.
  pollfd p{s.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Keeps `count` sockets opened by `open`, each for `hold`, reading nothing,
// then closes it and opens another. Their starts are spread over `hold`,
// so they do not all ask at once. One the node closes first is counted
// and opened again.
void hold_unread(const std::atomic<bool>& stop, int count, Clock::duration hold,
                 const std::function<std::optional<tcp::socket>(asio::io_context&)>& open, EngineFloods::Held& held) {
  // Never run, since the sockets are used synchronously. It is declared before the slots so that
  // it is destroyed after their sockets.
  asio::io_context io;
  struct Slot {
    std::optional<tcp::socket> socket;
    Clock::time_point due;
  };
  std::vector<Slot> slots(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  // With 16 slots and a 35 s hold, slot 1 is first due after about 2.19 s and slot 15 after about
  // 32.8 s.
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i].due = start + hold * static_cast<int>(i) / count;
  while (!stop) {
    for (Slot& slot : slots) {
      if (stop) break;
      const auto now = Clock::now();
      // Looked at before the due time, so a cut is noticed during the hold. Setting `due` to now
      // lets the slot pass the check below and reopen in this same pass.
      if (slot.socket && node_closed(*slot.socket)) {
        ++held.cut;
        slot.socket.reset();
        slot.due = now;
      }
      if (now < slot.due) continue;
      // The old socket closes before the new one opens, so no more than `count` are held at once.
      slot.socket.reset();
      slot.socket = open(io);
      ++(slot.socket ? held.opened : held.failed);
      // Set after a failed open too, so a refused slot waits a whole hold before it tries again.
      slot.due = now + hold;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// One request on a connection of its own with a long time-out; the status
// (0: none) and the body.
int post_once(std::uint16_t port, const std::string& target, const std::string& body, std::string& reply) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  boost::system::error_code ec;
  stream.expires_after(std::chrono::seconds(120));
  stream.socket().open(tcp::v4(), ec);
  // The socket is opened by hand so it can be bound before connecting. This source address differs
  // from those of the floods, and port 0 lets the system choose one.
  if (!ec) stream.socket().bind({asio::ip::make_address("127.0.0.24"), 0}, ec);
  if (!ec) stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return 0;
  bhttp::request<bhttp::string_body> req(bhttp::verb::post, target, 11);
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  bhttp::write(stream, req, ec);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts the parser's own body limit, so an answer larger than expected is measured and not
  // turned into a read error.
  parser.body_limit(boost::none);
  if (!ec) bhttp::read(stream, buffer, parser, ec);
  // An answer broken off midway also gives 0 and leaves `reply` untouched; partial bytes are not
  // reported.
  if (ec) return 0;
  reply = parser.get().body();
  return static_cast<int>(parser.get().result_int());
}

}  // namespace

SoakEngine::SoakEngine() {
  std::string tmpl = "/tmp/kovra-soak-engine-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place. On failure dir_ stays empty, which the
  // destructor checks before removing anything.
  if (mkdtemp(tmpl.data()) == nullptr) return;
  dir_ = tmpl;
  // "flood"'s piece: 1,000 bytes, of which the engine binding takes 128.
  std::string script = kScript;
  // 10 is the length of the placeholder itself.
  script.replace(script.find("@THOUSAND@"), 10, std::string(1000, 'f'));
  // The temporary stream closes at the end of this statement, so the script is flushed before the
  // constructor returns.
  std::ofstream(dir_ / "model.txt") << script;
  std::error_code ec;
  ready_ = std::filesystem::exists(KOVRA_STANDIN_ENGINE, ec);
}

SoakEngine::~SoakEngine() {
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> SoakEngine::environment() const {
  return {std::string("BITNET_LIB=") + KOVRA_STANDIN_ENGINE, "BITNET_MODEL=" + (dir_ / "model.txt").string()};
}

void HonestChat::run(const std::atomic<bool>& stop) {
  HttpClient client(port_, source_);
  const std::string body = chat_body("hi");
  std::string reply;
  while (!stop) {
    // Taken before the call, so an answer that straddles a change of phase counts for the phase it
    // was asked in.
    const SoakPhase phase = latencies_.now();
    const double w0 = own_cpu_wait_ms();
    const auto t0 = Clock::now();
    const int status = client.call(bhttp::verb::post, "/v1/chat/completions", body, &reply);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (status == 200 && reply.find("Hello world") != std::string::npos) {
      latencies_.answered(phase, ms, own_cpu_wait_ms() - w0);
    } else {
      latencies_.failed(phase);
    }
    // Counted from the start of the call: a 50 ms answer is followed by a 150 ms pause, while one
    // of 350 ms is followed at once by the next call. Missed starts are not made up.
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(200));
  }
}

void EngineFloods::start(const std::atomic<bool>& stop, std::vector<std::thread>& threads) {
  threads.emplace_back([this, &stop] {
    // Lives on this thread's stack and is borrowed by the opener below, which is sound because
    // hold_unread returns only after its last use.
    const std::string request = raw_post("/v1/chat/completions", chat_body("flood", std::string(kEndless) + R"(,"stream":true)"));
    // Leaves before hold_unread, which would otherwise turn a negative count into a huge vector
    // size.
    if (stuck_streams() <= 0) return;
    hold_unread(
        stop, stuck_streams(), kStreamHold,
        [this, &request](asio::io_context& io) -> std::optional<tcp::socket> {
          auto s = connect_from(io, "127.0.0.21", port_, 2048);
          boost::system::error_code ec;
          if (s) asio::write(*s, asio::buffer(request), ec);
          if (!s || ec) return std::nullopt;
          return s;
        },
        streams_);
  });
  threads.emplace_back([this, &stop] {
    static constexpr std::string_view kUpgrade =
        "GET /ws/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    const std::string frame = text_frame(R"({"prompt":"flood","max_new_tokens":2048})");
    hold_unread(
        stop, kStuckSessions, kSessionHold,
        [this, &frame](asio::io_context& io) -> std::optional<tcp::socket> {
          auto s = connect_from(io, "127.0.0.22", port_, 2048);
          if (!s) return s;
          boost::system::error_code ec;
          asio::write(*s, asio::buffer(kUpgrade), ec);
          // The 101 head alone: nothing else comes before the request.
          std::string head;
          char c;
          // Read a byte at a time up to the blank line; an error or 4,096 bytes without one ends
          // the loop, and the status check then decides.
          while (!ec && head.size() < 4096 && !head.ends_with("\r\n\r\n")) {
            if (s->read_some(asio::buffer(&c, 1), ec) == 1) head.push_back(c);
          }
          // Any other answer counts as a failed open, and the socket closes as it goes out of
          // scope.
          if (ec || !head.starts_with("HTTP/1.1 101")) return std::nullopt;
          asio::write(*s, asio::buffer(frame), ec);
          if (ec) return std::nullopt;
          return s;
        },
        sessions_);
  });
  for (int i = 0; i < kLeavers; ++i) threads.emplace_back([this, &stop] { callers_who_leave(stop); });
}

void EngineFloods::callers_who_leave(const std::atomic<bool>& stop) {
  asio::io_context io;
  const std::string request = raw_post("/v1/chat/completions", chat_body("drip", kEndless));
  while (!stop) {
    const auto t0 = Clock::now();
    auto s = connect_from(io, "127.0.0.23", port_);
    boost::system::error_code ec;
    if (s) asio::write(*s, asio::buffer(request), ec);
    // Picks which counter to raise: a failed connection and a failed write both count as not sent.
    ++((s && !ec) ? left_sent_ : left_failed_);
    if (s) s->close(ec);
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1000 / kLeavesPerSecond));
  }
}

void EngineFloods::read_endless_answer() {
  const auto t0 = Clock::now();
  std::string reply;
  // Replaces the initial -1 even when the request fails, so report() can tell 0 (no answer) from
  // never asked.
  endless_status_ = post_once(port_, "/v1/chat/completions", chat_body("flood", kEndless), reply);
  endless_ms_ = static_cast<std::uint64_t>(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  endless_bytes_ = reply.size();
}

std::string EngineFloods::report() const {
  // snprintf cuts longer text to fit, terminator included. The counters are loaded one by one, so
  // they form one consistent picture only once the flood threads have ended.
  char text[1536];
  std::snprintf(
      text, sizeof text,
      "unread streamed chats (%d kept %llds each, 2 KB receive buffers): %llu opened, %llu failed to open, %llu closed "
      "by the node first\n"
      "unread /ws/generate sessions (%d kept %llds each): %llu opened, %llu failed to open, %llu closed by the node "
      "first\n"
      "whole chats whose callers left at once (max_tokens 4,000,000,000): %llu sent, %llu not sent\n"
      "after the load, an endless whole chat read to its end (max_tokens 4,000,000,000): status %d, %llu bytes "
      "(content bound %zu), in %llu ms\n",
      stuck_streams(), static_cast<long long>(kStreamHold.count()), static_cast<unsigned long long>(streams_.opened.load()),
      static_cast<unsigned long long>(streams_.failed.load()), static_cast<unsigned long long>(streams_.cut.load()),
      kStuckSessions, static_cast<long long>(kSessionHold.count()),
      static_cast<unsigned long long>(sessions_.opened.load()), static_cast<unsigned long long>(sessions_.failed.load()),
      static_cast<unsigned long long>(sessions_.cut.load()), static_cast<unsigned long long>(left_sent_.load()),
      static_cast<unsigned long long>(left_failed_.load()), endless_status_,
      static_cast<unsigned long long>(endless_bytes_), kAnswerBound, static_cast<unsigned long long>(endless_ms_));
  return text;
}

}  // namespace kovra::bench
