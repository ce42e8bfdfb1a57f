/*
 * Exercises the work and draft routes, the centralized fallback task and the generation WebSocket
 * on a real node state, mostly through clients on loopback. Coroutines called without a route are
 * driven to their end on a private io_context by run and run_void. A typical test builds a Node,
 * starts a RunningServer on a router over its state, sends requests, and then looks into the
 * node's stores, channels and metrics for what they left behind. Where both appear, the node is
 * declared before the server, so the server is torn down first.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "core/log.h"
#include "gateway/test_fallback_server.h"
#include "api/generation/centralized_fallback_task.h"
#include "api/generation/generation_test_support.h"
#include "api/generation/scout_drafts.h"
#include "api/generation/work_broadcast.h"
#include "api/reputation_updates.h"
#include "network/reputation_file.h"
#include "api/generation/ws_generate.h"
#include "runtime/testing/lock_when_free.h"

namespace kovra::inference {
namespace work_and_drafts_test {

using gateway::testing::FallbackServer;
using gateway::testing::TrustTestCa;
using testing::Node;
using testing::post;
using testing::RunningServer;
using testing::ws_generate;

// The result goes through an optional, so T needs no default constructor. ioc.run() returns once
// no work is left, which means the locals captured by reference outlive the coroutine that uses
// them.
template <class T>
T run(boost::asio::awaitable<T> work) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(work)); },
                        boost::asio::detached);
  ioc.run();
  return std::move(*out);
}

// Separate from run because there is no std::optional<void> to hold a result.
void run_void(boost::asio::awaitable<void> work) {
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, std::move(work), boost::asio::detached);
  ioc.run();
}

gateway::FallbackConfig fallback_at(const std::string& url, uint64_t threshold) {
  gateway::FallbackConfig config;
  config.api_url = url;
  config.long_context_threshold = threshold;
  return config;
}

// The id and prompt are pasted in without JSON escaping, so callers must pass text free of quotes
// and backslashes. The default of 4 lies within the accepted 1..=1024.
std::string work_body(const std::string& id, const std::string& prompt, int min_tokens = 4) {
  return R"({"request_id":")" + id + R"(","prompt_context":")" + prompt + R"(","min_tokens":)" +
         std::to_string(min_tokens) + "}";
}

// The threshold of 3 lies between the two prompts' counts, so a single node takes both routes and
// the side effects of each can be told apart by request id.
TEST(WorkBroadcast, ShortPromptsGoToThePeersAndLongOnesToTheFallback) {
  TrustTestCa trust;
  FallbackServer central({200, R"({"answer":"from the centre"})"});
  // "hi" counts 2 ids (with the engine's begin id), "hihihi" 4.
  Node node(true, fallback_at(central.url(), 3));
  RunningServer server(api::build_control_router(node.state));

  EXPECT_EQ(post(server.port(), "/broadcast-work", work_body("w-1", "hi")).body,
            R"({"detail":"queued for gossipsub publish","ok":true})");
  auto queued = node.work_rx().try_receive();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->request_id, "w-1");
  EXPECT_FALSE(queued->created_at_ms);  // passed on unchanged

  EXPECT_EQ(post(server.port(), "/broadcast-work", work_body("w-2", "hihihi")).body,
            R"({"fallback":true,"ok":true,"reason":"LongContext","result":"{\"answer\":\"from the centre\"}"})");
  // The receive above emptied the channel, so an item found here could have come only from the
  // long prompt.
  EXPECT_FALSE(node.work_rx().try_receive());
  const auto seen = central.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Compared as text, so the key order and the lack of spaces are part of what is expected.
  EXPECT_EQ(seen[0].body, R"({"messages":[{"content":"hihihi","role":"user"}],"model":"default",)"
                          R"("request_id":"w-2","stream":false})");
  // try_lock gives an optional holding a guard: the star opens the optional and the arrow goes
  // through the guard to the queue.
  auto queue = node.state.work_queue->try_lock();
  ASSERT_TRUE(queue);
  ASSERT_EQ((*queue)->size(), 1u);  // the long prompt is not kept for the peers
  EXPECT_EQ((*queue)->front().request_id, "w-1");
  EXPECT_EQ(node.state.metrics->task_failures_total.load(), 0u);
}

TEST(WorkBroadcast, RoutingRunsInASpanNamingTheWorkItem) {
  TrustTestCa trust;
  FallbackServer central({200, "{}"});
  Node node(true, fallback_at(central.url(), 3));
  RunningServer server(api::build_control_router(node.state));
  testing::LogCapture log;
  // rfind from position 0 can match only at the very start, so a result of 0 means the answer
  // begins with this prefix.
  EXPECT_EQ(post(server.port(), "/broadcast-work", work_body("w-long", "hihihi")).body.rfind(R"({"fallback":true)", 0),
            0u);
  EXPECT_EQ(post(server.port(), "/broadcast-work", work_body("w-short", "hi")).body,
            R"({"detail":"queued for gossipsub publish","ok":true})");
  // A span may finish after its answer has reached the client, so this waits until two are
  // recorded or five seconds have passed.
  const auto spans = log.spans_named("process_work_request", 2);
  ASSERT_EQ(spans.size(), 2u);
  // A span ends with its last holder (the fallback call's connection may
  // outlive the answer), so the two may finish in either order.
  std::set<std::string> ids;
  for (const log::SpanRecord& span : spans) {
    EXPECT_EQ(span.level, log::Level::kInfo);
    EXPECT_EQ(span.target, "kovra_daemon");
    ASSERT_EQ(span.fields.size(), 1u);
    EXPECT_EQ(span.fields[0].key, "id");
    ids.insert(std::get<std::string>(span.fields[0].value));
  }
  EXPECT_EQ(ids, (std::set<std::string>{"w-long", "w-short"}));
  // The routing decision and the fallback client's own lines carry it.
  for (const char* message : {"routing long prompt to centralized fallback", "centralized fallback successful"}) {
    const auto lines = log.lines_with(message);
    // Exactly one: the short prompt never reaches the fallback, so the long one is the sole source
    // of either message.
    ASSERT_EQ(lines.size(), 1u) << message;
    EXPECT_NE(lines[0].find(R"("span":{"name":"process_work_request","id":"w-long"})"), std::string::npos) << lines[0];
  }
}

TEST(WorkBroadcast, RefusalsAndFallbackFailures) {
  TrustTestCa trust;
  FallbackServer failing({500, "down"});
  struct Case {
    std::string url;
    std::string body;
    // Compared as a prefix because the connection error goes on with detail that the table doesn't
    // spell out.
    std::string answer_prefix;
    uint64_t failures;
  };
  // Nothing listens on this port, so the connection itself fails and no HTTP status comes back,
  // unlike with the server that answers 500.
  const std::string refused = "https://127.0.0.1:" + std::to_string(gateway::testing::closed_port()) + "/x";
  const Case cases[] = {
      {failing.url(), work_body(" ", "hi"), R"({"detail":"request_id is required","ok":false})", 1},
      {failing.url(), work_body("w", "hi", 0), R"({"detail":"min_tokens must be in range 1..=1024","ok":false})", 1},
      {failing.url(), work_body("w", "hihihi"),
       R"({"detail":"fallback failed: fallback API returned status 500 Internal Server Error","ok":false})", 0},
      {refused, work_body("w", "hihihi"), R"({"detail":"fallback failed: fallback API request failed: error connecting)", 0},
      // Untokenizable text counts 0 ids and stays short.
      {refused, work_body("w", "hi there"), R"({"detail":"queued for gossipsub publish","ok":true})", 0},
  };
  // A fresh node per case starts the failure counter at zero, so the expected count belongs to one
  // request. Refused input raises it by 1; a failed fallback call leaves it at 0.
  for (const Case& c : cases) {
    Node node(true, fallback_at(c.url, 3));
    RunningServer server(api::build_control_router(node.state));
    const std::string answer = post(server.port(), "/broadcast-work", c.body).body;
    EXPECT_EQ(answer.rfind(c.answer_prefix, 0), 0u) << answer;
    EXPECT_EQ(node.state.metrics->task_failures_total.load(), c.failures) << c.body;
  }
}

// Moving the receiver into a local of an inner block destroys it there, which closes the channel.
// The sends that follow then fail with "channel closed".
TEST(WorkBroadcast, WithoutTheEventLoopTheCopyStaysQueuedAndTheQueueKeeps1024) {
  Node node(/*with_engine=*/false);
  { auto dropped = std::move(node.built.receivers.work_rx); }  // the loop has ended
  // 1026 is two over the limit of 1024, so w-0 and w-1 are pushed out and w-2 ends up at the
  // front.
  for (int i = 0; i < 1026; ++i) {
    wire::WorkRequest work{"w-" + std::to_string(i), "prompt", 4, std::nullopt};
    json::JsonValue answer = run(process_work_request(node.state, work));
    if (i == 0) {
      EXPECT_EQ(answer.to_compact(), R"({"detail":"channel error: channel closed","ok":false})");
    }
  }
  // Each item fails to send and is queued all the same, so the failures reach 1026 while the queue
  // stops at 1024.
  EXPECT_EQ(node.state.metrics->task_failures_total.load(), 1026u);
  auto queue = node.state.work_queue->try_lock();
  ASSERT_EQ((*queue)->size(), 1024u);
  EXPECT_EQ((*queue)->front().request_id, "w-2");
  EXPECT_EQ((*queue)->back().request_id, "w-1025");
}

// A request id is kept with every queued item and handed to every scout, so
// it is bounded as the other stored ids are; a huge one never reaches the
// queue, and what GET "/pop-work" hands out stays within the bound.
TEST(WorkBroadcast, RequestIdsOverTheBoundAreRefusedAndNothingIsQueued) {
  Node node(/*with_engine=*/false);
  RunningServer server(api::build_control_router(node.state));
  // Exactly 128 bytes, so one more "r" makes 129, the shortest id that must be refused.
  const std::string at_bound(128, 'r');
  struct Case {
    std::string id;
    unsigned status;
    std::string answer_prefix;
  };
  const Case cases[] = {
      {at_bound + "r", 200, R"({"detail":"request_id too long: at most 128 bytes","ok":false})"},
      // Caught in the body, before any route logic: nothing of it is kept.
      {std::string(2'000'000, 'r'), 422,
       "Failed to deserialize the JSON body into the target type: request_id: invalid length 2000000, expected a "
       "string of at most 1024 bytes"},
  };
  for (const Case& c : cases) {
    const auto answer = post(server.port(), "/broadcast-work", work_body(c.id, "hi"));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body.rfind(c.answer_prefix, 0), 0u) << answer.body.substr(0, 300);
  }
  // Looked at before the accepted request below adds its own item. The guard is a temporary that
  // ends with the statement, so the server can lock the queue for that next request.
  EXPECT_EQ(node.state.work_queue->try_lock().value()->size(), 0u);
  EXPECT_FALSE(node.work_rx().try_receive());

  EXPECT_EQ(post(server.port(), "/broadcast-work", work_body(at_bound, "hi")).body,
            R"({"detail":"queued for gossipsub publish","ok":true})");
  const std::string popped = api::http::testing::fetch(server.port(), boost::beast::http::verb::get, "/pop-work").body();
  EXPECT_NE(popped.find(R"("request_id":")" + at_bound + R"(")"), std::string::npos) << popped;
}

TEST(ScoutDrafts, DeliveryFilesQueuesAndOffersOnce) {
  Node node(/*with_engine=*/false);
  RunningServer server(api::build_control_router(node.state));
  const std::string body = R"({"work_id":"w-9","scout_id":"s-1","draft_text":"12 x\u3000+7  99999999999 -3","timestamp":1.5})";
  EXPECT_EQ(post(server.port(), "/submit-draft", body).body, R"({"detail":"draft queued","ok":true})");
  EXPECT_EQ(node.state.metrics->tokens_offloaded_to_scouts_total.load(), 5u);
  {
    auto results = node.state.work_results->try_lock();
    ASSERT_EQ((*results)->size(), 1u);
    EXPECT_EQ((*results)->front().draft_tokens, (std::vector<std::string>{"12", "x", "+7", "99999999999", "-3"}));
    // The 1.5 s timestamp comes out as 1500 ms, so the scout's own time is kept and not the node's
    // clock.
    EXPECT_EQ((*results)->front().created_at_ms, std::optional<u128>(1500));
  }
  {
    auto receiver = node.state.draft_rx->try_lock();
    auto draft = (*receiver)->try_receive();
    ASSERT_TRUE(draft);
    // "x" is no number and 99999999999 doesn't fit in 32 bits, so both are missing here, while the
    // work result above keeps all five words.
    EXPECT_EQ(draft->token_ids, (std::vector<int32_t>{12, 7, -3}));
    EXPECT_FALSE((*receiver)->try_receive());
  }
  // Blank ids: refused; a failure is booked for the scout only when its id
  // is the one given.
  EXPECT_EQ(post(server.port(), "/submit-draft", R"({"work_id":"  ","scout_id":"s-2","draft_text":""})").body,
            R"({"detail":"work_id and scout_id are required","ok":false})");
  EXPECT_EQ(node.state.metrics->task_failures_total.load(), 1u);
  {
    auto reputation = runtime::testing::lock_when_free(*node.state.reputation);
    const network::NodeReputation* booked = reputation->find("s-2");
    ASSERT_NE(booked, nullptr);
    EXPECT_EQ(booked->failure_count, 1u);
  }
}

TEST(ScoutDrafts, AFullDraftChannelNeverHoldsTheDeliveryUp) {
  Node node(/*with_engine=*/false);
  std::vector<std::string> lines;
  std::mutex mu;
  log::set_sink([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  });
  // Nobody receives, so the drafts pile up in the channel: 64 fit and the 65th is turned away,
  // which gives the one warning expected below. Distinct work ids keep the deliveries from being
  // taken for duplicates.
  for (int i = 0; i < 65; ++i) {
    wire::DraftResultSubmission draft{"w-" + std::to_string(i), "s", "1 2", std::nullopt, std::nullopt};
    EXPECT_EQ(run(deliver_scout_draft(node.state, draft)).to_compact(), R"({"detail":"draft queued","ok":true})");
  }
  // The sink refers to the locals above, so it is taken down before they go out of scope.
  log::set_sink({});
  std::lock_guard lk(mu);
  size_t warned = 0;
  // The comparison adds 1 for a line with the message and 0 for the rest.
  for (const auto& line : lines) warned += line.find("failed to send scout draft to channel: channel full") != std::string::npos;
  EXPECT_EQ(warned, 1u);
  auto results = node.state.work_results->try_lock();
  EXPECT_EQ((*results)->size(), 65u);  // still there for GET "/pop-result"
}

// Drafts beyond the size bounds are refused in the route's own form before
// anything is filed; drafts within them are filed, and the stores they fill
// stay within their byte bounds however many arrive.
TEST(ScoutDrafts, OversizedDraftsAreRefusedAndTheStoresStayBounded) {
  Node node(/*with_engine=*/false);
  RunningServer server(api::build_control_router(node.state));
  auto body = [](const std::string& work_id, const std::string& text) {
    return R"({"work_id":")" + work_id + R"(","scout_id":"s","draft_text":")" + text + R"("})";
  };
  std::string words;
  // 8192 words of two bytes each make 16384 bytes, far below the byte bound. One more "7"
  // therefore trips the token bound and nothing else.
  for (size_t i = 0; i < kMaxDraftTokens; ++i) words += "7 ";
  // A single unbroken word of 262145 bytes, so the token bound can't be what refuses it.
  const std::string too_long(kMaxDraftBytes + 1, 'a');
  struct Case {
    std::string text;
    std::string reply;
  };
  const Case cases[] = {
      {too_long, R"({"detail":"draft_text too large: at most 262144 bytes","ok":false})"},
      {words + "7", R"({"detail":"draft_text has too many tokens: at most 8192","ok":false})"},
  };
  // Both draft routes are tried, as the refusal has to read the same on either.
  for (const Case& c : cases) {
    EXPECT_EQ(post(server.port(), "/submit-draft", body("big", c.text)).body, c.reply);
    EXPECT_EQ(post(server.port(), "/v1/scout/draft", body("big", c.text)).body, c.reply);
  }
  EXPECT_TRUE(node.state.draft_results->try_lock().value()->empty());
  EXPECT_TRUE(node.state.work_results->try_lock().value()->empty());
  // Exactly 8192 tokens are taken, since a draft is refused only above the bound.
  EXPECT_EQ(post(server.port(), "/submit-draft", body("most", words)).body, R"({"detail":"draft queued","ok":true})");

  // Many drafts at the largest size: the oldest make room.
  std::string long_words;
  while (long_words.size() + 40 < kMaxDraftBytes) long_words += "a-word-long-enough-to-live-on-the-heap ";
  // Each draft is 6721 words of 38 characters and a space, 262119 bytes in all. That is just under
  // the byte bound and also under 8192 tokens, so the size checks let it through.
  for (int i = 0; i < 100; ++i) {
    wire::DraftResultSubmission draft{"w-" + std::to_string(i), "s", long_words, std::nullopt, std::nullopt};
    EXPECT_EQ(run(deliver_scout_draft(node.state, draft)).to_compact(), R"({"detail":"draft queued","ok":true})");
  }
  auto drafts = node.state.draft_results->try_lock().value();
  EXPECT_LE(drafts->bytes(), api::DraftResultStore::kDefaultMaxBytes);
  // The byte check above would also pass if the later drafts had been turned away. The count and
  // the two names show that the newest came in and the oldest went out.
  EXPECT_LT(drafts->size(), 100u);
  EXPECT_TRUE(drafts->contains("w-99"));
  EXPECT_FALSE(drafts->contains("w-0"));
  auto results = node.state.work_results->try_lock().value();
  EXPECT_LE(results->bytes(), api::WorkResultQueue::kDefaultMaxBytes);
  EXPECT_EQ(results->back().request_id, "w-99");
}

// Both ids key stores, the reputation file among them: one over the bound
// is refused in the route's own form and nothing is kept, not even the
// failure a blank work id books for its scout. At the bound the draft is
// taken.
TEST(ScoutDrafts, IdsOverTheBoundAreRefusedAndLeaveNoTrace) {
  Node node(/*with_engine=*/false);
  RunningServer server(api::build_control_router(node.state));
  const std::string id(128, 'i');
  const std::string over = id + "i";
  struct Case {
    std::string work_id, scout_id;
    const char* detail;
  };
  // The empty work id of the third case passes the length check, so it is the scout id that the
  // answer names and not the missing work id.
  const Case cases[] = {
      {over, "s-1", "work_id too long: at most 128 bytes"},
      {"w-1", over, "scout_id too long: at most 128 bytes"},
      {"", over, "scout_id too long: at most 128 bytes"},
  };
  for (const Case& c : cases) {
    const std::string body =
        R"({"work_id":")" + c.work_id + R"(","scout_id":")" + c.scout_id + R"(","draft_text":"1 2"})";
    EXPECT_EQ(post(server.port(), "/submit-draft", body).body,
              R"({"detail":")" + std::string(c.detail) + R"(","ok":false})");
  }
  EXPECT_EQ(runtime::testing::lock_when_free(*node.state.reputation)->size(), 0u);
  EXPECT_EQ(node.state.draft_results->try_lock().value()->size(), 0u);
  EXPECT_EQ(node.state.work_results->try_lock().value()->size(), 0u);

  // One text serves as both ids, so a single submission covers the accepted edge of both bounds.
  const std::string at_limit = R"({"work_id":")" + id + R"(","scout_id":")" + id + R"(","draft_text":"1 2"})";
  EXPECT_EQ(post(server.port(), "/submit-draft", at_limit).body, R"({"detail":"draft queued","ok":true})");
  auto reputation = runtime::testing::lock_when_free(*node.state.reputation);
  ASSERT_NE(reputation->find(id), nullptr);
  EXPECT_EQ(reputation->find(id)->success_count, 1u);
}

// A hostile burst of updates (each call books a failure under a new scout
// id) writes the reputation file once per gap, not once per call: with a
// gap longer than the test, once in all. The flush writes what the burst
// left, and a restart loads exactly the map that was in memory.
TEST(ScoutDrafts, ABurstOfReputationUpdatesWritesTheFileOncePerGap) {
  Node node(/*with_engine=*/false);
  // Replaced before the router is built, so that the router is given the one-hour gap and not the
  // zero gap that Node sets up.
  node.state.reputation_saves = api::reputation_write_behind(node.state, std::chrono::hours(1));
  RunningServer server(api::build_control_router(node.state));
  constexpr int kCalls = 100;
  for (int i = 0; i < kCalls; ++i) {
    // A new id per call makes a new record per call. The padding brings it to at most 124 bytes
    // ("s-99" plus 120), still within the bound of 128, so the blank work id is what gets refused.
    const std::string scout = "s-" + std::to_string(i) + std::string(120, 'x');
    EXPECT_EQ(post(server.port(), "/submit-draft", R"({"work_id":"","scout_id":")" + scout + R"(","draft_text":""})")
                  .body,
              R"({"detail":"work_id and scout_id are required","ok":false})");
  }
  // The first update is written at once, in the background.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline keeps a write that never comes from hanging the test; the check below then fails
  // with a count of 0.
  while (node.state.reputation_file->writes() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(node.state.reputation_file->writes(), 1u);

  run_void(api::flush_reputation(node.state));
  EXPECT_EQ(node.state.reputation_file->writes(), 2u);
  // Taken as a copy, with the guard gone by the end of the statement, so the comparisons below
  // work on a fixed snapshot.
  const network::NodeReputationMap in_memory = runtime::testing::lock_when_free(*node.state.reputation)->records();
  ASSERT_EQ(in_memory.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(network::load_node_reputations(node.dir.path() / "node_reputation.json"), in_memory);
  // One failure per scout, so no update of the burst was lost or booked twice.
  for (const auto& [key, record] : in_memory) EXPECT_EQ(record.failure_count, 1u) << key;
}

TEST(ScoutDrafts, WaitKeepsOnlyItsOwnDraftAndTimesOut) {
  Node node(/*with_engine=*/false);
  // Both drafts are in the channel before the wait starts: the first poll takes "other" and drops
  // it, and the second returns "mine".
  ASSERT_TRUE(node.state.draft_tx.try_send(ScoutDraft{"other", "s", {1}, 0, 0}).ok());
  ASSERT_TRUE(node.state.draft_tx.try_send(ScoutDraft{"mine", "s", {2}, 0, 0}).ok());
  auto got = run(wait_for_scout_draft(node.state, "mine", 2000));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->token_ids, std::vector<int32_t>{2});
  const auto start = std::chrono::steady_clock::now();
  // The first wait used up the only matching draft, so the channel is empty and this one has to
  // run to its deadline.
  EXPECT_FALSE(run(wait_for_scout_draft(node.state, "mine", 150)));
  // A lower bound alone, since the last poll may run past the deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_FALSE(run(wait_for_scout_draft(node.state, "mine", 0)));
}

TEST(ScoutDrafts, TokenIdsAndSubmissionTimes) {
  // "-2147483648" is the smallest value that fits and stays, while "2147483648" is one above the
  // largest and goes. "4.0" stops at its point, and the lone signs have no digits.
  const std::vector<std::string_view> words = {"12", "+7", "-3", "x", "99999999999", "4.0", "-2147483648", "2147483648", "+", "-"};
  EXPECT_EQ(parse_draft_token_ids(words), (std::vector<int32_t>{12, 7, -3, -2147483648}));
  EXPECT_EQ(submission_time_ms(1.5), 1500u);
  EXPECT_EQ(submission_time_ms(-1), 0u);
  EXPECT_EQ(submission_time_ms(std::nan("")), 0u);
  // Times 1000 this is still a finite double, but far above 2^128, so it takes the saturating
  // branch.
  EXPECT_EQ(submission_time_ms(1e300), ~static_cast<u128>(0));
}

TEST(CentralizedFallbackTask, RegisteredRequestsLeaveTheirOutcomeForPopResult) {
  TrustTestCa trust;
  FallbackServer good({200, ""});
  FallbackServer bad({502, ""});
  // The same steps run against a server answering 200 and one answering 502, with a new node each
  // time so that counters and results start empty.
  for (FallbackServer* central : {&good, &bad}) {
    Node node(false, fallback_at(central->url(), 3));
    {
      // Put into the registry by hand, in a block of its own so that the lock is released before
      // the tasks run.
      auto registry = node.state.fallback_requests->try_lock();
      (*registry)->emplace("p-1", gateway::FallbackRequest{"p-1", "Q:", {" one", " two"}, 5000, 1, 0});
    }
    // An id that isn't registered makes no call, so the invocation counter stays at 0.
    run_void(run_centralized_fallback("missing", FallbackTaskHandles::of(node.state)));
    EXPECT_EQ(node.state.metrics->fallback_invocations_total.load(), 0u);
    run_void(run_centralized_fallback("p-1", FallbackTaskHandles::of(node.state)));
    // The second run of the same id shows that the entry isn't used up by the first: both count as
    // invocations and both leave a result.
    run_void(run_centralized_fallback("p-1", FallbackTaskHandles::of(node.state)));
    EXPECT_EQ(node.state.metrics->fallback_invocations_total.load(), 2u);
    auto results = node.state.work_results->try_lock();
    ASSERT_EQ((*results)->size(), 2u);
    const wire::WorkResponse& outcome = (*results)->front();
    EXPECT_EQ(outcome.peer_id, "centralized-fallback");
    // An empty 200 body gives one empty token, and a 502 gives a fixed failure text as the token,
    // so whoever pops the result finds an outcome in either case.
    EXPECT_EQ(outcome.draft_tokens,
              std::vector<std::string>{central == &good ? std::string() : std::string("Fallback inference failed")});
    // The context and the tokens are joined with nothing between them, as the tokens bring their
    // own leading spaces: "Q:", " one" and " two" make "Q: one two".
    EXPECT_NE(central->requests().at(0).body.find(R"("content":"Q: one two")"), std::string::npos);
  }
}

// The generation WebSocket with a short scout wait.
api::http::Router ws_router(Node& node) {
  api::http::Router router;
  // The handler captures a copy of the state, so the router holds no reference to the node. The
  // copy shares the node's stores and metrics, which is why tests can check them through
  // node.state.
  api::AppState state = node.state;
  router.get("/ws/generate", [state](api::http::Request& req) {
    return ws_generate_handler(state, req, WsGenerateTimings{std::chrono::milliseconds(200), std::chrono::milliseconds(20)});
  });
  return router;
}

TEST(WsGenerate, LocalGenerationWhenNoScoutAnswers) {
  Node node;
  RunningServer server(ws_router(node));
  auto got = ws_generate(server.port(), R"({"prompt":"hi","request_id":" mine "})");
  EXPECT_EQ(got.messages, (std::vector<std::string>{R"({"token":"Hello"})", R"({"token":" world"})", R"({"event":"done"})"}));
  // No scout takes the queued work, so the answer comes from the local engine and is counted as
  // one fallback.
  EXPECT_EQ(node.state.metrics->verification_fallback_total.load(), 1u);
  auto work = node.work_rx().try_receive();
  ASSERT_TRUE(work);
  // The id is passed on with its spaces, not trimmed.
  EXPECT_EQ(work->request_id, " mine ");
  EXPECT_EQ(work->min_tokens, 1);
  // A second message is never read.
  got = ws_generate(server.port(), R"({"prompt":"hi","max_new_tokens":1})", false, std::string(R"({"prompt":"hi"})"));
  // max_new_tokens of 1 ends the answer after "Hello"; an answer to the second message would show
  // up after "done".
  EXPECT_EQ(got.messages, (std::vector<std::string>{R"({"token":"Hello"})", R"({"event":"done"})"}));
}

TEST(WsGenerate, ScoutTokensAreForwardedWithinTheBudget) {
  Node node;
  // Uses the control router and not ws_router, so that helper's 200 ms timing doesn't limit how
  // soon the scout thread must answer.
  RunningServer server(api::build_control_router(node.state));
  // Plays the scout: looks for the work item up to 500 times, 10 ms apart, then pushes an answer
  // for another request followed by the real one. Both go in under one lock, so the server can't
  // see the first without the second.
  std::thread scout([&] {
    for (int i = 0; i < 500; ++i) {
      if (auto work = node.work_rx().try_receive()) {
        auto results = node.state.work_results->try_lock();
        // The server may hold the queue at this moment, so the thread tries again until it gets
        // the lock. A plain thread can't co_await lock().
        while (!results) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          results = node.state.work_results->try_lock();
        }
        (*results)->push(wire::WorkResponse{"someone else", "s", {"x"}, 0, std::nullopt}, 2048);
        (*results)->push(wire::WorkResponse{work->request_id, "s", {"a", "b", "c"}, 0, std::nullopt}, 2048);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto got = ws_generate(server.port(), R"({"prompt_context":"hi","max_new_tokens":2})");
  // Joined before the ASSERT below, which could return early and destroy a joinable thread, and
  // that ends the program.
  scout.join();
  // The scout offered three tokens; the budget of 2 cuts off "c".
  EXPECT_EQ(got.messages, (std::vector<std::string>{R"({"token":"a"})", R"({"token":"b"})", R"({"event":"done"})"}));
  EXPECT_EQ(node.state.metrics->verification_fallback_total.load(), 0u);
  auto results = node.state.work_results->try_lock();
  ASSERT_EQ((*results)->size(), 1u);  // other requests' answers stay
  EXPECT_EQ((*results)->front().request_id, "someone else");
}

TEST(WsGenerate, RefusedAndUnreadableRequests) {
  Node node;
  RunningServer server(ws_router(node));
  struct Case {
    std::string message;
    bool binary;
    std::vector<std::string> expected;
  };
  // A blank "prompt" is refused even with "prompt_context" filled in. The long prompt is one over
  // 16000 characters. A binary message gets no answer, just the end of the connection.
  const Case cases[] = {
      {R"({"prompt":" ","prompt_context":"hi"})", false, {R"({"error":"prompt_context is required","event":"done"})"}},
      {R"({"request_id":"r"})", false, {R"({"error":"prompt_context is required","event":"done"})"}},
      {R"({"prompt":")" + std::string(16001, 'a') + R"("})", false,
       {R"({"error":"prompt_context exceeds 16k characters","event":"done"})"}},
      {R"({"prompt":"hi"})", true, {}},
  };
  for (const Case& c : cases) {
    auto got = ws_generate(server.port(), c.message, c.binary);
    EXPECT_EQ(got.messages, c.expected) << c.message.substr(0, 40);
    EXPECT_TRUE(got.closed_by_node);
  }
  // Three for four cases: the binary message isn't counted.
  EXPECT_EQ(node.state.metrics->task_failures_total.load(), 3u);
  for (const std::string bad : {"not json", R"({"max_new_tokens":-1})", R"({"max_new_tokens":1.5})"}) {
    auto got = ws_generate(server.port(), bad);
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0].rfind(R"({"error":"invalid request: )", 0), 0u) << got.messages[0];
    // A message that can't be read gets an error without an "event" key, unlike the refusals
    // above, which carry "event":"done".
    EXPECT_EQ(got.messages[0].find("event"), std::string::npos);
  }
}

TEST(WsGenerate, RequestIdsOverTheBoundAreRefusedBeforeAnythingIsQueued) {
  Node node;
  RunningServer server(ws_router(node));
  struct Case {
    std::string request_id;
    std::string expected;
  };
  // The two lengths meet different checks: 129 is over the id bound of 128, while 1025 already
  // fails the 1024-byte limit during parsing, hence the other wording. Column 1041 is the closing
  // quote: 15 characters up to and including the opening quote, 1025 of id, then the quote.
  const Case cases[] = {
      {std::string(129, 'i'), R"({"error":"request_id too long: at most 128 bytes","event":"done"})"},
      {std::string(1025, 'i'),
       R"({"error":"invalid request: invalid length 1025, expected a string of at most 1024 bytes at line 1 column 1041"})"},
  };
  for (const Case& c : cases) {
    auto got = ws_generate(server.port(), R"({"request_id":")" + c.request_id + R"(","prompt":"hi"})");
    EXPECT_EQ(got.messages, std::vector<std::string>{c.expected});
    EXPECT_TRUE(got.closed_by_node);
  }
  EXPECT_EQ(node.state.work_queue->try_lock().value()->size(), 0u);
  EXPECT_FALSE(node.work_rx().try_receive());
  // At the bound the request is served and its work queued.
  auto got = ws_generate(server.port(), R"({"request_id":")" + std::string(128, 'i') + R"(","prompt":"hi"})");
  EXPECT_EQ(got.messages.back(), R"({"event":"done"})");
  auto work = node.work_rx().try_receive();
  ASSERT_TRUE(work);
  EXPECT_EQ(work->request_id, std::string(128, 'i'));
}

// A client that upgrades and then sends nothing is closed after the idle
// limit; a client that has sent its request gets its whole answer even when
// that takes longer than the limit (here: the wait for scouts).
TEST(WsGenerate, SilentSessionIsClosedButASlowAnswerIsNot) {
  Node node;
  api::http::Router router;
  api::AppState state = node.state;
  router.get("/ws/generate", [state](api::http::Request& req) {
    // 900 ms is three times the idle limit set below, so the answer would be cut off if that limit
    // also ran while the node was working on it.
    return ws_generate_handler(state, req, WsGenerateTimings{std::chrono::milliseconds(900), std::chrono::milliseconds(20)});
  });
  api::http::ServerLimits limits;
  limits.websocket_idle_timeout = std::chrono::milliseconds(300);
  RunningServer server(std::move(router), {}, 2, limits);

  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::beast::tcp_stream> silent(ioc);
  boost::beast::get_lowest_layer(silent).connect({boost::asio::ip::address_v4::loopback(), server.port()});
  boost::beast::get_lowest_layer(silent).expires_after(std::chrono::seconds(30));
  silent.handshake("127.0.0.1", "/ws/generate");
  const auto t0 = std::chrono::steady_clock::now();
  boost::beast::flat_buffer buf;
  boost::beast::error_code ec;
  // Blocks until the node ends the connection, as no message is due on a session that sent no
  // request.
  silent.read(buf, ec);
  EXPECT_TRUE(ec);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "closed by the node, not by our limit";

  auto got = ws_generate(server.port(), R"({"prompt":"hi"})");
  EXPECT_EQ(got.messages, (std::vector<std::string>{R"({"token":"Hello"})", R"({"token":" world"})", R"({"event":"done"})"}));
}

// The request message is held to what a request needs: a 16,000-byte prompt
// fits even with every character escaped; a longer message, or a frame
// that announces one, is closed with 1009 before its payload is read.
TEST(WsGenerate, RequestMessagesAreHeldToWhatARequestNeeds) {
  Node node;
  RunningServer server(ws_router(node));
  // 4,000 emoji of four UTF-8 bytes, twelve characters each when escaped.
  std::string escaped;
  // In all 48,000 characters travel and decode to 16,000 bytes. The doubled backslashes leave the
  // decoding to the node's JSON parser.
  for (int i = 0; i < 4000; ++i) escaped += "\\ud83d\\ude00";
  auto got = ws_generate(server.port(), R"({"prompt":")" + escaped + R"("})");
  ASSERT_FALSE(got.messages.empty());
  EXPECT_EQ(got.messages.back(), R"({"event":"done"})");
  for (const std::string& m : got.messages) EXPECT_EQ(m.find("error"), std::string::npos) << m.substr(0, 80);

  namespace websocket = boost::beast::websocket;
  // The first frame announces 15,000,000 bytes and sends 4,000, so the node can refuse it only by
  // the announced length. The second sends its full 70,000.
  const std::pair<std::uint64_t, std::size_t> frames[] = {{15'000'000, 4000}, {70'000, 70'000}};
  for (auto [announced, sent] : frames) {
    boost::asio::io_context ioc;
    // Sits directly on a TCP socket, so that a handmade frame can be written beneath the WebSocket
    // layer after a regular handshake.
    websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({boost::asio::ip::address_v4::loopback(), server.port()});
    timeval tv{15, 0};
    setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.handshake("127.0.0.1", "/ws/generate");
    boost::beast::error_code ec;
    // The node may have closed the socket before the whole frame is out.
    boost::asio::write(ws.next_layer(), boost::asio::buffer(api::http::testing::client_frame(announced, sent)), ec);
    boost::beast::flat_buffer buf;
    // Reading lets the client's stream process the node's Close frame, which is what fills in
    // ws.reason().
    ws.read(buf, ec);
    // The node may close the socket right after its Close frame, so the
    // client's answer to it can fail: the code it received is what counts.
    EXPECT_TRUE(ec) << announced;
    EXPECT_EQ(ws.reason().code, websocket::close_code::too_big) << announced << ": " << ec.message();
    // A refused message must leave nothing counted as in flight, the announced length included.
    EXPECT_EQ(server.server().body_bytes_in_flight(), 0u);
  }
  // Messages closed for their size never become requests, so they don't count as failed tasks.
  EXPECT_EQ(node.state.metrics->task_failures_total.load(), 0u);
}

}  // namespace work_and_drafts_test
}  // namespace kovra::inference
