#include "api/generation/generation_routes.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/clock.h"
#include "api/generation/chat_completions.h"
#include "api/generation/generation_test_support.h"
#include "api/generation/scout_drafts.h"

namespace kovra::inference {
namespace generation_routes_test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using testing::HttpAnswer;
using testing::Node;
using testing::post;
using testing::RunningServer;
using testing::ScoutTimeout;
using testing::sse_events;

std::string chat_body(const std::string& content, const std::string& extra = "") {
  return R"({"messages":[{"role":"user","content":")" + content + R"("}])" + extra + "}";
}

// The scout's side as the event loop would see it: the next work item the
// node queued for the gossip topic.
std::optional<wire::WorkRequest> next_work(Node& node, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (auto work = node.work_rx().try_receive()) return work;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST(ChatCompletions, WholeAnswersCarryTheScriptedText) {
  Node node;
  Node bare(/*with_engine=*/false);
  RunningServer server(api::build_control_router(node.state));
  RunningServer bare_server(api::build_control_router(bare.state));
  struct Case {
    uint16_t port;
    std::string body;
    std::string content;
    std::string model;
  };
  const Case cases[] = {
      {server.port(), chat_body("hi"), "Hello world", "kovra-hybrid"},
      {server.port(), chat_body("hi", R"(,"max_tokens":1,"model":"m1")"), "Hello", "m1"},
      {server.port(), chat_body("hi", R"(,"max_tokens":0,"max_new_tokens":50)"), "", "kovra-hybrid"},
      {server.port(), chat_body("hi", R"(,"max_new_tokens":1,"stream":false)"), "Hello", "kovra-hybrid"},
      {server.port(), chat_body("hi", R"(,"model":"")"), "Hello world", ""},
      // A character the vocabulary cannot tokenize: empty content.
      {server.port(), chat_body("?"), "", "kovra-hybrid"},
      {bare_server.port(), chat_body("hi"), "No model engine loaded in this daemon", "kovra-hybrid"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = post(c.port, "/v1/chat/completions", c.body);
    ASSERT_EQ(answer.status, 200u) << c.body;
    EXPECT_EQ(answer.content_type, "application/json");
    EXPECT_NE(answer.body.find(R"("message":{"content":")" + c.content + R"(","role":"assistant"})"),
              std::string::npos)
        << answer.body;
    EXPECT_NE(answer.body.find(R"("model":")" + c.model + R"(","object":"chat.completion","usage":)"
                               R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})"),
              std::string::npos)
        << answer.body;
    EXPECT_EQ(answer.body.rfind(R"({"choices":[{"finish_reason":"stop","index":0,)", 0), 0u) << answer.body;
    EXPECT_NE(answer.body.find(R"("id":"req-)"), std::string::npos) << answer.body;
  }
  // Not a chat request: the extraction refuses it before the handler.
  EXPECT_EQ(post(server.port(), "/v1/chat/completions", R"({"model":"x"})").status, 422u);
}

TEST(ChatCompletions, StreamedAnswerIsOneEventPerPieceThenFinalAndDone) {
  Node node;
  Node bare(/*with_engine=*/false);
  RunningServer server(api::build_control_router(node.state));
  RunningServer bare_server(api::build_control_router(bare.state));

  HttpAnswer answer = post(server.port(), "/v1/chat/completions", chat_body("hi", R"(,"stream":true)"));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.content_type, "text/event-stream");
  const auto events = sse_events(answer.body);
  ASSERT_EQ(events.size(), 4u) << answer.body;
  const std::string id = events[0].substr(events[0].find(R"("id":")") + 6, 17);
  EXPECT_EQ(id.rfind("req-", 0), 0u);
  const std::string tail = R"(,"id":")" + id + R"(","model":"kovra-hybrid","object":"chat.completion.chunk"})";
  EXPECT_EQ(events[0].rfind(R"({"choices":[{"delta":{"content":"Hello"},"finish_reason":null,"index":0}],"created":)", 0), 0u);
  EXPECT_NE(events[1].find(R"({"delta":{"content":" world"},"finish_reason":null,"index":0})"), std::string::npos);
  EXPECT_EQ(events[2].rfind(R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"created":)", 0), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_NE(events[i].find(tail), std::string::npos) << events[i];
  EXPECT_EQ(events[3], "[DONE]");

  // Each request gets its own id.
  const auto again = sse_events(post(server.port(), "/v1/chat/completions", chat_body("hi", R"(,"stream":true)")).body);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0].find(R"("id":")" + id + "\""), std::string::npos);

  const auto bare_events = sse_events(post(bare_server.port(), "/v1/chat/completions",
                                           chat_body("hi", R"(,"stream":true,"model":"")")).body);
  ASSERT_EQ(bare_events.size(), 3u);
  EXPECT_EQ(bare_events[0], R"({"error":"No model engine loaded in this daemon"})");
  EXPECT_NE(bare_events[1].find(R"("finish_reason":"stop")"), std::string::npos);
  EXPECT_NE(bare_events[1].find(R"("model":"")"), std::string::npos);
  EXPECT_EQ(bare_events[2], "[DONE]");

  // A budget of 0: only the final chunk and the end.
  const auto empty = sse_events(
      post(server.port(), "/v1/chat/completions", chat_body("hi", R"(,"stream":true,"max_tokens":0)")).body);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[1], "[DONE]");
}

// A route that serves streams with short timings, so that idle and stuck
// clients show within a test's time.
api::http::Router stream_router(Node& node, StreamTimings timings, int send_buffer = 0) {
  api::http::Router router;
  api::AppState state = node.state;
  router.post("/stream", [state, timings, send_buffer](api::http::Request& req) -> boost::asio::awaitable<api::http::Reply> {
    // A small kernel buffer, so that a client that reads nothing stalls
    // the writes soon.
    if (send_buffer > 0) {
      req.connection->stream().socket().set_option(asio::socket_base::send_buffer_size(send_buffer));
    }
    ChatJob job;
    job.request_id = "req-test";
    job.prompt = req.message.body();
    job.budget = 100000;
    api::http::Reply reply = co_await serve_chat_stream(state, req, job, timings);
    co_return reply;
  });
  router.post("/v1/chat/completions", [state](api::http::Request& req) { return chat_completions_route(state, req); });
  return router;
}

TEST(ChatCompletions, KeepAlivesFlowWhileTheStreamWaitsForTheEngine) {
  Node node;
  RunningServer server(stream_router(node, StreamTimings{std::chrono::milliseconds(100), std::chrono::seconds(30)}));
  auto held = node.state.engine->try_lock();  // another request is generating
  ASSERT_TRUE(held);
  auto answer = std::async(std::launch::async, [&] {
    return post(server.port(), "/stream",
                "<|begin_of_text|><|start_header_id|>user<|end_header_id|>\n\nhi<|eot_id|>"
                "<|start_header_id|>assistant<|end_header_id|>\n\n");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  held->release();
  const auto events = sse_events(answer.get().body);
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events[0], ":");
  EXPECT_EQ(events[1], ":");
  const std::vector<std::string> tail(events.end() - 4, events.end());
  EXPECT_NE(tail[0].find(R"({"content":"Hello"})"), std::string::npos);
  EXPECT_NE(tail[1].find(R"({"content":" world"})"), std::string::npos);
  EXPECT_EQ(tail[3], "[DONE]");
}

TEST(ChatCompletions, ClientThatStopsReadingReleasesTheEngine) {
  Node node;
  RunningServer server(
      stream_router(node, StreamTimings{std::chrono::seconds(15), std::chrono::milliseconds(300)}, 4096));
  // A client with a tiny window that asks for an endless stream and then
  // reads nothing.
  asio::io_context ioc;
  asio::ip::tcp::socket stuck(ioc);
  stuck.open(asio::ip::tcp::v4());
  stuck.set_option(asio::socket_base::receive_buffer_size(1024));
  stuck.connect({asio::ip::address_v4::loopback(), server.port()});
  const std::string prompt =
      "<|begin_of_text|><|start_header_id|>user<|end_header_id|>\n\nloop<|eot_id|>"
      "<|start_header_id|>assistant<|end_header_id|>\n\n";
  bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/stream", 11);
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::content_type, "application/json");
  req.body() = prompt;
  req.prepare_payload();
  bhttp::write(stuck, req);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Once the stuck stream is dropped the engine serves the next request.
  const auto start = std::chrono::steady_clock::now();
  HttpAnswer answer = post(server.port(), "/v1/chat/completions", chat_body("hi"));
  EXPECT_NE(answer.body.find(R"("content":"Hello world")"), std::string::npos) << answer.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ChatCompletions, SpeculativeDraftIsVerifiedAndContinuedWithoutRepetition) {
  ScoutTimeout wait("10000");
  for (const bool stream : {false, true}) {
    Node node;
    RunningServer server(api::build_control_router(node.state));
    auto answer = std::async(std::launch::async, [&] {
      return post(server.port(), "/v1/chat/completions",
                  chat_body("guess", stream ? R"(,"stream":true)" : ""), {{"x-kovra-inference-mode", "SPECULATIVE"}});
    });
    // The scout learns the request from the work item and posts its draft.
    std::optional<wire::WorkRequest> work = next_work(node);
    ASSERT_TRUE(work);
    EXPECT_EQ(work->min_tokens, 4);
    EXPECT_EQ(work->request_id.rfind("req-", 0), 0u);
    const std::string draft = R"({"work_id":")" + work->request_id + R"(","scout_id":"scout-1","draft_text":"7 8 9"})";
    EXPECT_EQ(post(server.port(), "/submit-draft", draft).body, R"({"detail":"draft queued","ok":true})");
    HttpAnswer got = answer.get();
    if (stream) {
      const auto events = sse_events(got.body);
      ASSERT_EQ(events.size(), 4u) << got.body;
      EXPECT_NE(events[0].find(R"({"content":"AB"})"), std::string::npos) << events[0];
      EXPECT_NE(events[1].find(R"({"content":" D"})"), std::string::npos) << events[1];
      EXPECT_EQ(events[3], "[DONE]");
    } else {
      EXPECT_NE(got.body.find(R"("content":"AB D")"), std::string::npos) << got.body;
    }
    // The outcome is booked against the scout, and the breaker starts over.
    {
      auto scouts = node.state.scouts->try_lock();
      ASSERT_TRUE(scouts);
      ASSERT_TRUE((*scouts)->contains("scout-1"));
      EXPECT_EQ((*scouts)->at("scout-1").last_reason, "Rejected at token 2");
      EXPECT_EQ((*scouts)->at("scout-1").failures, 1u);
    }
    // The draft stays filed: a second one for the same work is a duplicate.
    EXPECT_EQ(post(server.port(), "/v1/scout/draft", draft).body,
              R"j({"detail":"duplicate draft ignored (idempotent)","ok":true})j");
  }
}

TEST(ChatCompletions, DraftTimeoutsFallBackToGreedyAndTripTheBreaker) {
  ScoutTimeout wait("0");
  Node node;
  RunningServer server(api::build_control_router(node.state));
  for (int i = 0; i < 3; ++i) {
    HttpAnswer got = post(server.port(), "/v1/chat/completions", chat_body("guess"),
                          {{"x-kovra-inference-mode", "speculative"}});
    EXPECT_NE(got.body.find(R"("content":"AX")"), std::string::npos) << got.body;
  }
  auto cooldown = node.state.scout_cooldown->try_lock();
  ASSERT_TRUE(cooldown);
  EXPECT_EQ((*cooldown)->consecutive_timeouts, 3u);
  EXPECT_GT((*cooldown)->cooldown_until_ms, now_ms());
  cooldown->release();
  // A header that is not exactly the word leaves the request local: no
  // scout work is queued for it.
  while (node.work_rx().try_receive()) {
  }
  post(server.port(), "/v1/chat/completions", chat_body("guess"), {{"x-kovra-inference-mode", "speculative-mode"}});
  EXPECT_FALSE(node.work_rx().try_receive());
}

// A speculative prompt longer than the work routes accept is not queued
// for scouts (nor waited on): the answer is generated locally, both forms.
TEST(ChatCompletions, SpeculativePromptsOverTheWorkBoundAreAnsweredWithoutScoutWork) {
  ScoutTimeout wait("600000");  // a wait for scouts would outlast the test
  // One long token of the stand-in's vocabulary, so that the prompt
  // tokenizes and the request reaches the speculative path.
  const std::string piece = "0123456789012345678901234567890123456789012345678901234567890123456789"
                            "012345678901234567890123456789012345678901234567890";
  std::string long_prompt;
  while (long_prompt.size() <= 16000) long_prompt += piece;
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    Node node;
    RunningServer server(api::build_control_router(node.state));
    testing::LogCapture logs;
    HttpAnswer got = post(server.port(), "/v1/chat/completions",
                          chat_body(long_prompt, stream ? R"(,"stream":true,"max_tokens":1)" : R"(,"max_tokens":1)"),
                          {{"x-kovra-inference-mode", "speculative"}});
    EXPECT_EQ(got.status, 200u);
    // The prompt tokenized and the request reached the speculative step.
    EXPECT_EQ(logs.lines_with("scout work not offered: prompt_context exceeds 16k characters").size(), 1u);
    EXPECT_FALSE(node.work_rx().try_receive());
    EXPECT_EQ(node.state.work_queue->try_lock().value()->size(), 0u);
    // Not a scout's failure: the breaker counts nothing.
    EXPECT_EQ(node.state.scout_cooldown->try_lock().value()->consecutive_timeouts, 0u);
  }
}

TEST(ChatCompletions, EachRequestRunsInItsOwnHandlerSpanWhileInfoIsOn) {
  ScoutTimeout wait("0");
  Node node;
  { auto dropped = std::move(node.built.receivers.work_rx); }  // scout work cannot go out: a WARN inside
  RunningServer server(api::build_control_router(node.state));
  testing::LogCapture log;
  const std::string warning = "failed to broadcast work: channel closed";
  for (const bool stream : {false, true}) {
    HttpAnswer got = post(server.port(), "/v1/chat/completions", chat_body("guess", stream ? R"(,"stream":true)" : ""),
                          {{"x-kovra-inference-mode", "speculative"}});
    EXPECT_NE(got.body.find(stream ? R"({"content":"X"})" : R"("content":"AX")"), std::string::npos) << got.body;
  }
  const auto spans = log.spans_named("chat_completions_handler", 2);
  ASSERT_EQ(spans.size(), 2u);
  for (const log::SpanRecord& span : spans) {
    EXPECT_EQ(span.level, log::Level::kInfo);
    EXPECT_EQ(span.target, "kovra_daemon");
    EXPECT_TRUE(span.fields.empty());
    EXPECT_FALSE(span.parent_span_id);
  }
  EXPECT_NE(spans[0].trace_id, spans[1].trace_id);
  // The streamed answer's engine work runs in a task of its own; it still
  // logs inside the request's span.
  const auto warned = log.lines_with(warning);
  ASSERT_EQ(warned.size(), 2u);
  for (const std::string& line : warned) {
    EXPECT_NE(line.find(R"("spans":[{"name":"chat_completions_handler"}])"), std::string::npos) << line;
  }

  // With INFO off the same answer comes without a span.
  log::set_filter(*log::parse_filter("warn"));
  HttpAnswer got = post(server.port(), "/v1/chat/completions", chat_body("guess"),
                        {{"x-kovra-inference-mode", "speculative"}});
  EXPECT_NE(got.body.find(R"("content":"AX")"), std::string::npos) << got.body;
  const auto quiet = log.lines_with(warning);
  ASSERT_EQ(quiet.size(), 3u);
  EXPECT_EQ(quiet[2].find("chat_completions_handler"), std::string::npos) << quiet[2];
  EXPECT_EQ(log.spans_named("chat_completions_handler", 3, std::chrono::milliseconds(200)).size(), 2u);
}

TEST(SpeculativeMode, OnlyTheExactWordInAnyCase) {
  const std::pair<std::string, bool> cases[] = {
      {"speculative", true},   {"SPECULATIVE", true},  {"Speculative", true},   {" speculative", false},
      {"speculative ", false}, {"speculative-mode", false}, {"speculativ\xC3\xA9", false}, {"", false},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(is_speculative_mode(value), expected) << value;
}

}  // namespace generation_routes_test
}  // namespace kovra::inference
