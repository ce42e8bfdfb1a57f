// The node's two operator pages in headless Chromium (page_browser.mjs),
// served by the control router on loopback from a state the test shapes.
// Screenshots go to operator_pages_screenshots/ in the test's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "api/control_router_test_support.h"
#include "core/clock.h"
#include "js_peer.h"

namespace kovra::interop {
namespace {

// A missing key and a value that isn't a string both give an empty string, so a test comparison
// fails with readable text instead of throwing.
std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The registry's lock, taken from the test's thread while the server's
// threads may hold it for a moment.
auto lock_registry(const api::AppState& state) {
  // Spins with a yield between attempts. The guard is moved out to the caller, so the registry
  // stays locked until the caller's scope ends.
  while (true) {
    if (auto guard = state.node_registry->try_lock()) return std::move(*guard);
    std::this_thread::yield();
  }
}

// Pairs the control router from the base class with one browser process per test. The tests drive
// the page through step() and its wrappers, and change state_ directly to see what the page makes
// of it.
class OperatorPages : public api::testing::ControlRouterTest {
 protected:
  OperatorPages() : ControlRouterTest("operator_pages_reputation.json") {}

  void SetUp() override {
    shots_ = std::filesystem::current_path() / "operator_pages_screenshots";
    std::filesystem::create_directories(shots_);
    browser_.emplace(io_, "page_browser.mjs");
    // A skip here returns from SetUp() and keeps the test body from running. The check comes
    // before ready() is read, which belongs to a script that has started.
    if (!browser_->started()) GTEST_SKIP() << "playwright-core is not installed: run npm ci in interop/";
    if (!browser_->ready().at("browser").as_bool()) {
      GTEST_SKIP() << "no Chromium: " << text_of(browser_->ready(), "error");
    }
  }
  void TearDown() override {
    // TearDown() also runs after a skip, when the browser may not have started, hence both
    // conditions.
    if (browser_ && browser_->started()) browser_->call({{"cmd", "exit"}});
  }

  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port()) + path; }

  // Runs a browser command; fails the test when it does not succeed.
  json::object step(json::object cmd) {
    // Taken before the command is moved into call(), because the failure messages below still need
    // its text.
    const std::string shown = json::serialize(cmd);
    auto answer = browser_->call(std::move(cmd), std::chrono::seconds(60));
    if (!answer) {
      // ADD_FAILURE() marks the test failed but doesn't stop it. The empty object lets callers go
      // on: text_of() then gives an empty string and evaluate() a null.
      ADD_FAILURE() << "no answer to " << shown;
      return {};
    }
    EXPECT_TRUE(answer->at("ok").as_bool()) << shown << ": " << json::serialize(*answer);
    return *answer;
  }
  std::string wait_text(const std::string& selector, const std::string& contains) {
    return text_of(step({{"cmd", "wait_text"}, {"selector", selector}, {"contains", contains}}), "text");
  }
  json::value evaluate(const std::string& body) {
    json::object a = step({{"cmd", "evaluate"}, {"body", body}});
    return a.contains("value") ? a.at("value") : json::value();
  }
  // A string result as it is, anything else as its JSON text.
  std::string evaluate_text(const std::string& body) {
    // Lets numbers be compared as text: an element count of 0 comes back as "0", while a string
    // gets no added quotes.
    json::value v = evaluate(body);
    return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
  }
  void screenshot(const std::string& name) {
    const std::string path = (shots_ / name).string();
    step({{"cmd", "screenshot"}, {"path", path}});
    std::cout << "screenshot: " << path << "\n";
  }
  void expect_no_script_errors() {
    json::object e = step({{"cmd", "errors"}});
    // Indexing a missing key yields a null, and as_array() throws on that, so an answer without
    // the list can't pass as an empty one.
    EXPECT_TRUE(e["page_errors"].as_array().empty()) << json::serialize(e);
    EXPECT_TRUE(e["dialogs"].as_array().empty()) << json::serialize(e);
  }

  // Declared before browser_, which is built on it: members are destroyed in reverse order, so the
  // context outlives the peer.
  asio::io_context io_;
  std::optional<JsPeer> browser_;
  std::filesystem::path shots_;
};

TEST_F(OperatorPages, NodePageShowsStatusAndLogsAndTogglesTwiceBack) {
  step({{"cmd", "open"}, {"url", url("/node/ui")}});
  EXPECT_EQ(evaluate_text("return document.title;"), "Kovra Node UI");
  EXPECT_EQ(wait_text("h1", "Kovra Node Control"), "Kovra Node Control");
  // The status object, indented by two spaces.
  wait_text("#status", "\"participation_enabled\": true");
  EXPECT_NE(wait_text("#status", "\n  \"node_role\": \"gateway\""), "");
  screenshot("node_ui.png");

  // Participation starts as true, so the first click must give false and the second true, which
  // leaves the flag as it was found.
  for (bool expected : {false, true}) {
    step({{"cmd", "click"}, {"selector", "text=Toggle Participation"}});
    const std::string flag = std::string("\"participation_enabled\": ") + (expected ? "true" : "false");
    wait_text("#status", flag);
    const std::string line = std::string("participation toggled to ") + (expected ? "true" : "false");
    wait_text("#logs", line);
    // Read after the page has shown the new status and log line, so the click's request has
    // reached the server by then.
    EXPECT_EQ(state_.participation_enabled->load(), expected);
  }
  const std::string logs = wait_text("#logs", "participation toggled to true");
  // The newline shows that the earlier entry is still there with its line ended, not overwritten
  // by the second toggle.
  EXPECT_NE(logs.find("participation toggled to false\n"), std::string::npos) << logs;
  EXPECT_EQ(evaluate_text("return getComputedStyle(document.body).backgroundColor;"), "rgb(16, 26, 38)");
  EXPECT_EQ(evaluate_text("return getComputedStyle(document.querySelector('button')).backgroundColor;"),
            "rgb(42, 167, 223)");
  // The page reads the status again on its own every few seconds.
  state_.participation_enabled->store(false);
  // No click is involved here, so the text can change just through the page's own refresh. Waiting
  // for false before storing true keeps a refresh from missing the change.
  wait_text("#status", "\"participation_enabled\": false");
  state_.participation_enabled->store(true);
  wait_text("#status", "\"participation_enabled\": true");
  screenshot("node_ui_after_toggles.png");
  expect_no_script_errors();
}

// A registered node's texts come from whoever signed its registration: a
// role that holds markup shows as that text and runs nothing.
TEST_F(OperatorPages, DashboardDrawsCardsAndRegisteredNodesAsText) {
  const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // If this were parsed as HTML it would leave an img element, a window variable and a dialog. The
  // checks below look for all three.
  const std::string markup = "<img src=x onerror=\"window.__pwned=1;alert('pwned')\">";
  {
    // The inner block drops the guard before the page is opened, so the server can read the
    // registry when the dashboard asks for it.
    auto registry = state_.node_registry->try_lock().value();
    registry->upsert(wire::NodeSummary{key, "kovra", 3, 120, 3600, now_ms(), true});
    // Never reported: unhealthy.
    registry->upsert(wire::NodeSummary{"short", markup, 0, 0, 5, 0, false});
  }
  step({{"cmd", "open"}, {"url", url("/dashboard")}});
  EXPECT_EQ(evaluate_text("return document.title;"), "Kovra Operations Dashboard");
  wait_text("#cards", "Identity status");
  wait_text("#nodes", "short...");
  // textContent keeps the case of the source, while the capitals come from CSS. That is why the
  // labels are compared in mixed case and the text-transform style is checked beside them.
  json::value cards = evaluate(
      "return [...document.querySelectorAll('#cards .card')].map(c => [c.querySelector('.label').textContent,"
      " getComputedStyle(c.querySelector('.label')).textTransform]);");
  ASSERT_TRUE(cards.is_array()) << json::serialize(cards);
  std::vector<std::string> labels;
  for (const json::value& c : cards.as_array()) {
    labels.emplace_back(c.as_array()[0].as_string());
    EXPECT_EQ(c.as_array()[1].as_string(), "uppercase");
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Active nodes", "Healthy nodes", "Average latency", "P95 latency",
                                              "Queue depth", "Identity status"}));
  EXPECT_EQ(evaluate_text("return [...document.querySelectorAll('thead th')].map(h => h.textContent).join('|');"),
            "Node|Role|Queue|Latency|Uptime|Status");

  // Gives rows of cells, each cell a pair of its text and its computed colour, which cell() and
  // colour() below pick apart.
  json::value rows = evaluate(
      "return [...document.querySelectorAll('#nodes tr')].map(r => [...r.cells].map(c => [c.textContent,"
      " getComputedStyle(c).color]));");
  ASSERT_TRUE(rows.is_array()) << json::serialize(rows);
  ASSERT_EQ(rows.as_array().size(), 2u) << json::serialize(rows);
  // Row order isn't assumed. With exactly two rows, both flags can be true just when one row is
  // the key's and the other is not.
  bool saw_key = false, saw_markup = false;
  for (const json::value& r : rows.as_array()) {
    const json::array& cells = r.as_array();
    ASSERT_EQ(cells.size(), 6u);
    auto cell = [&](size_t i) { return std::string(cells[i].as_array()[0].as_string()); };
    auto colour = [&](size_t i) { return std::string(cells[i].as_array()[1].as_string()); };
    // The dashboard shows the first 16 characters of the 64-character key and then three dots;
    // "short" gets the dots too.
    if (cell(0) == key.substr(0, 16) + "...") {
      saw_key = true;
      EXPECT_EQ(cell(1), "kovra");
      EXPECT_EQ(cell(2), "3");
      EXPECT_EQ(cell(3), "120 ms");
      EXPECT_EQ(cell(4), "3600s");
      EXPECT_EQ(cell(5), "healthy");
      EXPECT_EQ(colour(5), "rgb(74, 229, 150)");
    } else {
      saw_markup = true;
      EXPECT_EQ(cell(0), "short...");
      EXPECT_EQ(cell(1), markup);
      EXPECT_EQ(cell(5), "unhealthy");
      EXPECT_EQ(colour(5), "rgb(255, 190, 85)");
    }
  }
  EXPECT_TRUE(saw_key && saw_markup) << json::serialize(rows);
  EXPECT_EQ(evaluate_text("return document.querySelectorAll('img').length;"), "0");
  EXPECT_TRUE(evaluate("return window.__pwned === undefined;").as_bool());
  EXPECT_EQ(evaluate_text("return getComputedStyle(document.body).color;"), "rgb(217, 233, 247)");
  screenshot("dashboard.png");
  // A node that registers later shows up with the next refresh.
  {
    // The open dashboard keeps refreshing, so a server thread may hold the lock at this moment; a
    // single try_lock().value() could throw.
    auto registry = lock_registry(state_);
    registry->upsert(wire::NodeSummary{"fedcba9876543210ff", "scout", 1, 9, 60, now_ms(), true});
  }
  // The 18-character key loses its final "ff" to the cut at 16.
  wait_text("#nodes", "fedcba9876543210...");
  expect_no_script_errors();
}

}  // namespace
}  // namespace kovra::interop
