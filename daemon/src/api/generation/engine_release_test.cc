// The engine serves one request at a time, so no request may keep it for
// a client that does not take its answer: one that never reads, one that
// left, one that asked for an endless answer. Each case runs the control
// router on loopback with the stand-in engine and checks that an honest
// chat still gets its answer while the other client is stuck or gone.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/write.hpp>

#include "api/generation/chat_completions.h"
#include "api/generation/generation_routes.h"
#include "api/generation/generation_test_support.h"
#include "api/generation/ws_generate.h"
#include "codec/json/value.h"
#include "codec/json/value_reader.h"
#include "inference/generation.h"

namespace kovra::inference {
namespace engine_release_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using testing::HttpAnswer;
using testing::LogCapture;
using testing::engine_busy;
using testing::Node;
using testing::wait_for;
using testing::whole_content;
using testing::post;
using testing::RunningServer;
using testing::sse_events;
using testing::ScratchDir;

// "flood" never ends and emits pieces as long as the engine binding takes
// (128 bytes); "drip" never ends and emits 1-byte pieces, so only its
// caller leaving ends it soon.
std::string more_model() {
  return "token 50 \"flood\"\n"
         "token 51 \"" + std::string(1000, 'f') + "\"\n"
         "token 52 \"drip\"\n"
         "token 53 \"z\"\n"
         "after 50 128009 1 4 2 5 => 51:10\n"
         "after 50 => 51:10\n"
         "after 51 => 51:10\n"
         "after 52 128009 1 4 2 5 => 53:10\n"
         "after 53 => 53:10\n";
}

std::string chat_body(const std::string& content, const std::string& extra = "") {
  return R"({"messages":[{"role":"user","content":")" + content + R"("}])" + extra + "}";
}

constexpr const char* kEndless = R"(,"max_tokens":4000000000)";


// A client with a 2 KB receive window that sends one request and then
// reads nothing.
struct StuckClient {
  asio::io_context ioc;
  asio::ip::tcp::socket socket{ioc};

  StuckClient(uint16_t port, const std::string& raw_request) {
    socket.open(asio::ip::tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(2048));
    socket.connect({asio::ip::address_v4::loopback(), port});
    asio::write(socket, asio::buffer(raw_request));
  }
};

// A WebSocket client with a 2 KB receive window that asks
// "/ws/generate-now" for one answer and then reads nothing.
struct StuckWebSocket {
  asio::io_context ioc;
  beast::websocket::stream<beast::tcp_stream> ws{ioc};

  StuckWebSocket(uint16_t port, const std::string& request_id) {
    beast::get_lowest_layer(ws).socket().open(asio::ip::tcp::v4());
    beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::receive_buffer_size(2048));
    beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws.handshake("127.0.0.1", "/ws/generate-now");
    ws.text(true);
    ws.write(asio::buffer(R"({"request_id":")" + request_id + R"(","prompt":"flood","max_new_tokens":2048})"));
  }
};

std::string raw_post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Well under the stream's 30 s write time-out, which before was the only
// thing that let the engine go.
constexpr auto kHonestBound = std::chrono::seconds(25);

TEST(EngineRelease, AStreamedChatWhoseClientNeverReadsEndsAndFreesTheEngine) {
  LogCapture logs;
  Node node(true, {}, more_model());
  RunningServer server(api::build_control_router(node.state), {}, 4);
  StuckClient stuck(server.port(), raw_post("/v1/chat/completions", chat_body("flood", std::string(kEndless) +
                                                                                        R"(,"stream":true)")));
  // The slow client's generation ends once it is a buffer behind.
  EXPECT_TRUE(wait_for([&] { return !logs.lines_with("streamed answer cut short").empty(); },
                       std::chrono::seconds(60)));
  EXPECT_TRUE(wait_for([&] { return !engine_busy(node); }, std::chrono::seconds(60)));

  // Honest callers are served while the stuck stream still waits on its
  // client: a whole answer and a stream read as it comes.
  const auto start = std::chrono::steady_clock::now();
  HttpAnswer whole = post(server.port(), "/v1/chat/completions", chat_body("hi"));
  EXPECT_EQ(whole_content(whole.body), "Hello world");
  const auto streamed = sse_events(post(server.port(), "/v1/chat/completions", chat_body("hi", R"(,"stream":true)")).body);
  ASSERT_EQ(streamed.size(), 4u);
  EXPECT_EQ(streamed[3], "[DONE]");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHonestBound);
}

TEST(EngineRelease, AStreamWhoseClientNeverReadsGeneratesOnlyWhatItsBuffersHold) {
  // The stand-in logs every call: its get_logits lines count the steps.
  ScratchDir calls;
  const std::filesystem::path log = calls.path() / "calls.log";
  LogCapture logs;
  Node node(true, {}, more_model() + "log \"" + log.string() + "\"\n");
  RunningServer server(api::build_control_router(node.state), {}, 4);
  StuckClient stuck(server.port(), raw_post("/v1/chat/completions", chat_body("flood", std::string(kEndless) +
                                                                                        R"(,"stream":true)")));
  ASSERT_TRUE(wait_for([&] { return !logs.lines_with("streamed answer cut short").empty(); },
                       std::chrono::seconds(90)));
  ASSERT_TRUE(wait_for([&] { return !engine_busy(node); }, std::chrono::seconds(60)));
  std::ifstream in(log);
  size_t steps = 0;
  for (std::string line; std::getline(in, line);) steps += line.starts_with("get_logits") ? 1 : 0;
  // Each event holds a 128-byte piece. Its buffer, and room for what the
  // two sockets hold between the node and a client that takes nothing;
  // the kernel's own send buffer, left to grow, took some 2 MB more.
  EXPECT_LE(steps * 128, kStreamBufferBytes + 256 * 1024) << steps << " steps";
}

// The route's answers with a smaller stream buffer and answer bound, so
// that the stand-in's steps (pieces of at most 128 bytes) fill them soon.
constexpr size_t kSmallBuffer = 16 * 1024;
constexpr size_t kSmallAnswer = 32 * 1024;
constexpr size_t kLongAnswer = 256 * 1024;
api::http::Router small_router(Node& node) {
  api::http::Router router = api::build_control_router(node.state);
  api::AppState state = node.state;
  const auto job_of = [](api::http::Request& req, size_t max_answer_bytes = kSmallAnswer) {
    ChatJob job;
    job.request_id = "req-small";
    job.prompt = "<|begin_of_text|><|start_header_id|>user<|end_header_id|>\n\n" + req.message.body() +
                 "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n";
    job.budget = 4000000000u;
    job.max_answer_bytes = max_answer_bytes;
    return job;
  };
  router.post("/small/stream", [state, job_of](api::http::Request& req) -> asio::awaitable<api::http::Reply> {
    StreamTimings timings;
    timings.buffer_bytes = kSmallBuffer;
    api::http::Reply reply = co_await serve_chat_stream(state, req, job_of(req), timings);
    co_return reply;
  });
  // The route's own buffer: a client reading as it comes keeps up.
  router.post("/small/stream-wide", [state, job_of](api::http::Request& req) -> asio::awaitable<api::http::Reply> {
    api::http::Reply reply = co_await serve_chat_stream(state, req, job_of(req));
    co_return reply;
  });
  // A long answer through the small buffer: a client reading as it comes
  // must still get all of it.
  router.post("/small/stream-long", [state, job_of](api::http::Request& req) -> asio::awaitable<api::http::Reply> {
    StreamTimings timings;
    timings.buffer_bytes = kSmallBuffer;
    api::http::Reply reply = co_await serve_chat_stream(state, req, job_of(req, kLongAnswer), timings);
    co_return reply;
  });
  router.post("/small/whole", [state, job_of](api::http::Request& req) -> asio::awaitable<api::http::Reply> {
    std::string text = co_await whole_chat_answer(state, job_of(req));
    co_return api::http::text_response(api::http::bhttp::status::ok, std::move(text));
  });
  return router;
}

TEST(EngineRelease, AnHonestChatIsAnsweredWhileAStuckStreamIsStillGenerating) {
  // Both at once: the honest chat waits for the engine while the stuck
  // streams generate, and gets it once each is a buffer behind.
  LogCapture logs;
  Node node(true, {}, more_model());
  RunningServer server(small_router(node), {}, 4);
  std::vector<std::unique_ptr<StuckClient>> stuck;
  for (int i = 0; i < 4; ++i) stuck.push_back(std::make_unique<StuckClient>(server.port(), raw_post("/small/stream", "flood")));
  const auto start = std::chrono::steady_clock::now();
  HttpAnswer whole = post(server.port(), "/v1/chat/completions", chat_body("hi"));
  EXPECT_EQ(whole_content(whole.body), "Hello world");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHonestBound);
  EXPECT_TRUE(wait_for([&] { return logs.lines_with("streamed answer cut short").size() >= 4; },
                       std::chrono::seconds(60)));
}

TEST(EngineRelease, AWholeChatWhoseCallerLeftStopsGenerating) {
  Node node(true, {}, more_model());
  RunningServer server(api::build_control_router(node.state), {}, 4);
  {
    // 1-byte pieces: the answer's byte bound is a million steps away.
    StuckClient gone(server.port(), raw_post("/v1/chat/completions", chat_body("drip", kEndless)));
    ASSERT_TRUE(wait_for([&] { return engine_busy(node); }, std::chrono::seconds(30)));
  }  // the caller closes its connection mid-generation
  EXPECT_TRUE(wait_for([&] { return !engine_busy(node); }, std::chrono::seconds(60)));
  HttpAnswer whole = post(server.port(), "/v1/chat/completions", chat_body("hi"));
  EXPECT_EQ(whole_content(whole.body), "Hello world");
}

TEST(EngineRelease, AGeneratingWholeChatHoldsNoThreadOfTheServer) {
  // One server thread: were the steps run on it, an endless answer alone
  // (no other chat waiting to give way to) would keep it until the answer
  // ended, and every other request of the node would wait that long.
  Node node(true, {}, more_model());
  RunningServer server(api::build_control_router(node.state), {}, 1);
  auto endless =
      std::make_unique<StuckClient>(server.port(), raw_post("/v1/chat/completions", chat_body("drip", kEndless)));
  ASSERT_TRUE(wait_for([&] { return engine_busy(node); }, std::chrono::seconds(30)));
  const auto health = api::http::testing::fetch(server.port(), api::http::bhttp::verb::get, "/health");
  EXPECT_EQ(health.result_int(), 200u);
  EXPECT_TRUE(engine_busy(node)) << "answered only once the endless answer had ended";
  endless.reset();
  EXPECT_TRUE(wait_for([&] { return !engine_busy(node); }, std::chrono::seconds(60)));
}

TEST(EngineRelease, AnEndlessAnswerEndsAtTheByteBoundAsASpentBudgetDoes) {
  Node node(true, {}, more_model());
  RunningServer server(small_router(node), {}, 4);
  HttpAnswer whole = post(server.port(), "/small/whole", "flood");
  ASSERT_EQ(whole.status, 200u);
  // Pieces of at most 128 bytes, the engine binding's piece buffer.
  EXPECT_LE(whole.body.size(), kSmallAnswer);
  EXPECT_GT(whole.body.size(), kSmallAnswer - 128);

  const auto events = sse_events(post(server.port(), "/small/stream-wide", "flood").body);
  ASSERT_GE(events.size(), 2u);
  size_t content = 0;
  for (size_t i = 0; i + 2 < events.size(); ++i) {
    json::JsonReader r(events[i], false);
    json::JsonValue v;
    ASSERT_TRUE(json::read_json_value(r, v)) << events[i];
    content += v.find("choices")->as_array()[0].find("delta")->find("content")->as_string().size();
  }
  EXPECT_LE(content, kSmallAnswer);
  EXPECT_GT(content, kSmallAnswer - 128);
  EXPECT_NE(events[events.size() - 2].find(R"("finish_reason":"stop")"), std::string::npos);
  EXPECT_EQ(events.back(), "[DONE]");
}

// Content bytes of a streamed answer's events, and whether the last two
// are the final chunk and "[DONE]".
size_t streamed_content(const std::vector<std::string>& events, bool& ended_well) {
  size_t content = 0;
  for (size_t i = 0; i + 2 < events.size(); ++i) {
    json::JsonReader r(events[i], false);
    json::JsonValue v;
    if (!json::read_json_value(r, v)) return 0;
    content += v.find("choices")->as_array()[0].find("delta")->find("content")->as_string().size();
  }
  ended_well = events.size() >= 2 && events.back() == "[DONE]" &&
               events[events.size() - 2].find(R"("finish_reason":"stop")") != std::string::npos;
  return content;
}

TEST(EngineRelease, AStreamReadAsItComesIsNotCutShortHoweverSmallItsEvents) {
  // Thousands of events through a 16 KiB buffer: the writer must keep up
  // with the steps, or a client reading as fast as it can is taken for one
  // that fell behind and its answer ends early.
  LogCapture logs;
  Node node(true, {}, more_model());
  RunningServer server(small_router(node), {}, 4);
  const auto events = sse_events(post(server.port(), "/small/stream-long", "flood").body);
  bool ended_well = false;
  const size_t content = streamed_content(events, ended_well);
  EXPECT_LE(content, kLongAnswer);
  EXPECT_GT(content, kLongAnswer - 128) << events.size() << " events";
  EXPECT_TRUE(ended_well);
  EXPECT_TRUE(logs.lines_with("streamed answer cut short").empty());
}

TEST(EngineRelease, AStreamWhoseWriterWaitsForAThreadIsNotCutShort) {
  // The server's only thread is taken by other work mid-answer. The steps
  // fill the small buffer meanwhile, but the client has taken everything
  // it was given: that is the node behind, not the client, and the answer
  // must wait for its writer rather than end.
  LogCapture logs;
  Node node(true, {}, more_model());
  RunningServer server(small_router(node), {}, 1);
  asio::io_context ioc;
  asio::ip::tcp::socket client(ioc);
  client.connect({asio::ip::address_v4::loopback(), server.port()});
  asio::write(client, asio::buffer(raw_post("/small/stream-long", "flood")));
  std::string answer;
  std::array<char, 16384> chunk;
  boost::system::error_code ec;
  while (answer.find("data: {") == std::string::npos && !ec) {
    answer.append(chunk.data(), client.read_some(asio::buffer(chunk), ec));
  }
  asio::post(server.context(), [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
  while (answer.find("[DONE]") == std::string::npos && !ec) {
    answer.append(chunk.data(), client.read_some(asio::buffer(chunk), ec));
  }
  EXPECT_NE(answer.find("data: [DONE]"), std::string::npos);
  EXPECT_GT(answer.size(), kLongAnswer);
  EXPECT_TRUE(logs.lines_with("streamed answer cut short").empty());
}

TEST(EngineRelease, AGenerationWebSocketWhoseClientNeverReadsDoesNotHoldTheEngine) {
  Node node(true, {}, more_model());
  api::http::Router router = api::build_control_router(node.state);
  api::AppState state = node.state;
  router.get("/ws/generate-now", [state](api::http::Request& req) {
    return ws_generate_handler(state, req, WsGenerateTimings{std::chrono::milliseconds(50), std::chrono::milliseconds(10)});
  });
  RunningServer server(std::move(router), {}, 4);
  StuckWebSocket stuck(server.port(), "ws-slow");
  // It reads nothing from here on. No scout answers, so the session goes
  // to local generation (counted as a fallback), whose answer it then
  // sends after freeing the engine.
  ASSERT_TRUE(wait_for([&] { return node.state.metrics->verification_fallback_total.load() > 0; },
                       std::chrono::seconds(30)));
  EXPECT_TRUE(wait_for([&] { return !engine_busy(node); }, std::chrono::seconds(60)));
  const auto start = std::chrono::steady_clock::now();
  HttpAnswer whole = post(server.port(), "/v1/chat/completions", chat_body("hi"));
  EXPECT_EQ(whole_content(whole.body), "Hello world");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHonestBound);
}

TEST(EngineRelease, AGenerationWebSocketWhoseClientNeverReadsIsClosedAtTheWriteTimeout) {
  // Once its answer is generated the session only writes; a client that
  // takes none of it must not keep the connection and the answer forever.
  Node node(true, {}, more_model());
  api::http::Router router = api::build_control_router(node.state);
  api::AppState state = node.state;
  router.get("/ws/generate-now", [state](api::http::Request& req) {
    return ws_generate_handler(state, req,
                               WsGenerateTimings{std::chrono::milliseconds(50), std::chrono::milliseconds(10),
                                                 std::chrono::seconds(1)});
  });
  RunningServer server(std::move(router), {}, 4);
  StuckWebSocket stuck(server.port(), "ws-stuck");
  ASSERT_TRUE(wait_for([&] { return node.state.metrics->verification_fallback_total.load() > 0; },
                       std::chrono::seconds(30)));
  EXPECT_TRUE(wait_for([&] { return server.server().open_connections() == 0; }, std::chrono::seconds(60)));

  // A client that reads as the events come still gets the whole answer.
  asio::io_context reader_io;
  beast::websocket::stream<beast::tcp_stream> reader(reader_io);
  beast::get_lowest_layer(reader).connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
  reader.handshake("127.0.0.1", "/ws/generate-now");
  reader.text(true);
  reader.write(asio::buffer(std::string(R"({"request_id":"ws-reader","prompt":"flood","max_new_tokens":300})")));
  size_t tokens = 0;
  std::string last;
  for (;;) {
    beast::flat_buffer frame;
    beast::error_code ec;
    reader.read(frame, ec);
    if (ec) break;
    last = beast::buffers_to_string(frame.data());
    if (last.find(R"("token")") != std::string::npos) ++tokens;
    if (last.find(R"("event":"done")") != std::string::npos) break;
  }
  EXPECT_EQ(tokens, 300u);
  EXPECT_EQ(last, R"({"event":"done"})");
}

}  // namespace engine_release_test
}  // namespace kovra::inference
