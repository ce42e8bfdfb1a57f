// Generations share the engine in turns between source addresses. Each
// case runs the control router on loopback with the stand-in engine: one
// source keeps an endless answer generating while another asks for a
// short one, which must come while the endless one still runs; and an
// answer that gave way to another source's must go on exactly where it
// was, its context rebuilt.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <vector>
#include <functional>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "api/generation/generation_test_support.h"
#include "inference/engine_turns.h"
#include "codec/json/value.h"
#include "codec/json/value_reader.h"

namespace kovra::inference {
namespace engine_turns_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using testing::engine_busy;
using testing::Node;
using testing::RunningServer;
using testing::ScoutTimeout;
using testing::ScratchDir;
using testing::wait_for;
using testing::whole_content;
using testing::sse_events;

// "drip" never ends and emits 1-byte pieces: only its caller leaving ends
// it soon. "count" answers kCounted pieces, each step's rule naming the
// whole answer so far: a step taken on a context that is not exactly the
// prompt and the pieces before it ends the answer, or repeats pieces.
constexpr int kCounted = 200;
std::string counted_piece(int i) { return std::string(1, static_cast<char>('a' + i % 26)); }
std::string expected_count() {
  std::string text;
  for (int i = 0; i < kCounted; ++i) text += counted_piece(i);
  return text;
}
std::string turns_model() {
  std::string model = "token 52 \"drip\"\ntoken 53 \"z\"\ntoken 60 \"count\"\n"
                      "after 52 128009 1 4 2 5 => 53:10\nafter 53 => 53:10\n";
  for (int i = 0; i < 26; ++i) model += "token " + std::to_string(70 + i) + " \"" + counted_piece(i) + "\"\n";
  model += "reply 60 128009 1 4 2 5 =>";
  for (int i = 0; i < kCounted; ++i) model += " " + std::to_string(70 + i % 26);
  return model + "\n";
}

// The turns model with every engine call logged to `log`, one a line, and
// those lines once the engine is done.
std::string logged_turns_model(const std::filesystem::path& log) {
  return turns_model() + "log \"" + log.string() + "\"\n";
}
std::vector<std::string> engine_calls(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

std::string chat_body(const std::string& content, const std::string& extra = "") {
  return R"({"messages":[{"role":"user","content":")" + content + R"("}])" + extra + "}";
}
constexpr const char* kEndless = R"(,"max_tokens":4000000000)";
constexpr const char* kStreamed = R"(,"stream":true)";

std::string raw_post(const std::string& body, const std::string& more_head = "") {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + more_head +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A connection to the node from a chosen loopback source address, with
// receive and send time-outs so that no case can hang.
struct SourceClient {
  asio::io_context ioc;
  asio::ip::tcp::socket socket{ioc};

  SourceClient(const char* source, uint16_t port) {
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address(source), 0});
    socket.connect({asio::ip::address_v4::loopback(), port});
    timeval tv{60, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& raw) { asio::write(socket, asio::buffer(raw)); }
  // Whether any byte of an answer has come, looked at without waiting.
  bool answered() {
    pollfd p{socket.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // One whole answer's body (empty when none came).
  std::string read_answer() {
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    beast::error_code ec;
    bhttp::read(socket, buf, parser, ec);
    return ec ? std::string() : parser.get().body();
  }
};

std::string streamed_content(const std::string& body) {
  std::string text;
  for (const std::string& event : sse_events(body)) {
    json::JsonReader r(event, false);
    json::JsonValue v;
    if (event == "[DONE]" || !json::read_json_value(r, v)) continue;
    const json::JsonValue* content = v.find("choices")->as_array()[0].find("delta")->find("content");
    if (content && content->kind() == json::JsonValue::Kind::string) text += content->as_string();
  }
  return text;
}

// The chat's content, asked from `source` as a whole answer or a stream.
std::string ask(const char* source, uint16_t port, const std::string& content, bool streamed) {
  SourceClient client(source, port);
  client.send(raw_post(chat_body(content, streamed ? kStreamed : "")));
  const std::string answer = client.read_answer();
  return streamed ? streamed_content(answer) : whole_content(answer);
}


// An endless answer from `source`: a whole one whose caller waits for it,
// or a stream read as it comes. Generating until this is dropped.
class EndlessAnswer {
 public:
  EndlessAnswer(const char* source, uint16_t port, bool streamed) : client_(source, port), streamed_(streamed) {
    client_.send(raw_post(chat_body("drip", std::string(kEndless) + (streamed ? kStreamed : ""))));
    if (streamed) {
      reader_ = std::thread([this] {
        char chunk[16384];
        beast::error_code ec;
        while (!stop_ && !ec) {
          const size_t n = client_.socket.read_some(asio::buffer(chunk), ec);
          received_.append(chunk, n);
          if (received_.find("[DONE]") != std::string::npos) done_ = true;
        }
      });
    }
  }
  ~EndlessAnswer() {
    stop_ = true;
    beast::error_code ignored;
    client_.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    if (reader_.joinable()) reader_.join();
  }
  // Whether its answer has ended (or, whole, begun to come).
  bool ended() { return streamed_ ? done_.load() : client_.answered(); }

 private:
  SourceClient client_;
  bool streamed_;
  std::atomic<bool> stop_{false}, done_{false};
  std::string received_;
  std::thread reader_;
};

TEST(EngineTurns, AShortChatFromAnotherSourceIsAnsweredWhileEndlessAnswersGenerate) {
  struct Case {
    const char* what;
    bool endless_streamed;
  };
  for (const Case& c : {Case{"whole endless answers", false}, Case{"streamed endless answers read as they come", true}}) {
    SCOPED_TRACE(c.what);
    Node node(true, {}, turns_model());
    RunningServer server(api::build_control_router(node.state), {}, 4);
    {
      // Two endless answers from one source; the second waits behind the
      // first, as one source's requests take their turns in order.
      EndlessAnswer first("127.0.0.1", server.port(), c.endless_streamed);
      EndlessAnswer second("127.0.0.1", server.port(), c.endless_streamed);
      ASSERT_TRUE(wait_for([&] { return engine_busy(node); }, std::chrono::seconds(30)));
      for (bool streamed : {false, true}) {
        EXPECT_EQ(ask("127.0.0.2", server.port(), "hi", streamed), "Hello world") << "streamed " << streamed;
      }
      // A million steps from their byte bound: they still run.
      EXPECT_FALSE(first.ended());
      EXPECT_FALSE(second.ended());
    }  // their callers leave
    EXPECT_TRUE(wait_for([&] { return !engine_busy(node); }, std::chrono::seconds(60)));
  }
}

TEST(EngineTurns, AnAnswerThatGaveWayToAnotherSourceGoesOnWhereItWas) {
  // The stand-in logs every call: a prompt tokenized more than once is an
  // answer whose context was rebuilt after another source's turn.
  ScratchDir calls;
  const std::filesystem::path log = calls.path() / "calls.log";
  Node node(true, {}, logged_turns_model(log));
  RunningServer server(api::build_control_router(node.state), {}, 4);
  {
    // Another source waits for a turn at every step of the count.
    EndlessAnswer other("127.0.0.2", server.port(), false);
    ASSERT_TRUE(wait_for([&] { return engine_busy(node); }, std::chrono::seconds(30)));
    for (bool streamed : {false, true}) {
      EXPECT_EQ(ask("127.0.0.1", server.port(), "count", streamed), expected_count()) << "streamed " << streamed;
    }
    EXPECT_FALSE(other.ended());
  }
  ASSERT_TRUE(wait_for([&] { return !engine_busy(node); }, std::chrono::seconds(60)));
  size_t count_tokenized = 0;
  for (const std::string& line : engine_calls(log)) {
    count_tokenized += line.starts_with("tokenize") && line.find("count") != std::string::npos ? 1 : 0;
  }
  // Both answers took many turns and gave way again and again to the other
  // source, which kept asking for as much of the engine: each at least
  // every other turn (a turn shorter in time than the other's goes on).
  EXPECT_GE(count_tokenized, 2u * (1 + kCounted / kStepsPerTurn / 2));
}

// A work prompt's tokens are counted between two turns of an answer that
// has the engine to itself, not once that answer ends, and the answer then
// rebuilds its context before it goes on.
TEST(EngineTurns, AWorkPromptIsCountedBetweenTurnsOfAnAnswerAloneOnTheEngine) {
  ScratchDir calls;
  const std::filesystem::path log = calls.path() / "calls.log";
  Node node(true, {}, logged_turns_model(log));
  RunningServer server(api::build_control_router(node.state), {}, 4);
  {
    EndlessAnswer alone("127.0.0.2", server.port(), false);
    ASSERT_TRUE(wait_for([&] { return engine_busy(node); }, std::chrono::seconds(30)));
    EXPECT_EQ(testing::post(server.port(), "/broadcast-work", R"({"request_id":"w-1","prompt_context":"hi","min_tokens":4})").body,
              R"({"detail":"queued for gossipsub publish","ok":true})");
    EXPECT_FALSE(alone.ended());
  }
  ASSERT_TRUE(wait_for([&] { return !engine_busy(node); }, std::chrono::seconds(60)));
  bool counted = false, rebuilt = false, went_on = false;
  for (const std::string& line : engine_calls(log)) {
    if (went_on) break;
    if (line.starts_with("tokenize text=\"hi\"")) counted = true;
    if (counted && line.starts_with("tokenize") && line.find("drip") != std::string::npos) rebuilt = true;
    if (counted && line.starts_with("eval")) went_on = true;
  }
  EXPECT_TRUE(counted);
  EXPECT_TRUE(went_on);
  EXPECT_TRUE(rebuilt) << "the answer evaluated on the count's context";
}

// A speculative chat waits for its scouts' draft, the whole time-out when
// none answers; it must not hold the engine meanwhile, or one caller
// asking for drafts that never come holds up every other caller.
TEST(EngineTurns, AChatFromAnotherSourceIsAnsweredWhileASpeculativeChatWaitsForItsScouts) {
  ScoutTimeout wait("15000");
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed speculative chat" : "whole speculative chat");
    Node node(true, {}, turns_model());
    RunningServer server(api::build_control_router(node.state), {}, 4);
    SourceClient speculative("127.0.0.1", server.port());
    speculative.send(raw_post(chat_body("hi", streamed ? kStreamed : ""), "x-kovra-inference-mode: speculative\r\n"));
    // The work went out to the scouts: the chat is waiting for a draft.
    ASSERT_TRUE(wait_for([&] { return node.work_rx().try_receive().has_value(); }, std::chrono::seconds(30)));
    EXPECT_EQ(ask("127.0.0.2", server.port(), "hi", false), "Hello world");
    // Answered while the speculative chat still waits: its scouts' time-out
    // is not yet counted.
    EXPECT_EQ(node.state.scout_cooldown->try_lock().value()->consecutive_timeouts, 0u);
    const std::string answer = speculative.read_answer();
    EXPECT_EQ(streamed ? streamed_content(answer) : whole_content(answer), "Hello world");
  }
}

}  // namespace engine_turns_test
}  // namespace kovra::inference
