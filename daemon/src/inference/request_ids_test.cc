/*
 * Checks the rules for request ids: growing numbers under repeated, earlier or concurrent clock
 * readings, the UUID form, and the blank test.
 */
#include "inference/request_ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace kovra::inference {
namespace request_ids_test {

TEST(ChatRequestId, RepeatedOrEarlierMillisecondTakesTheLastNumberPlusOne) {
  // Far ahead of the wall clock, so other tests' ids cannot interfere.
  const u128 base = static_cast<u128>(1) << 80;
  EXPECT_EQ(next_chat_request_id(base), "req-" + u128_to_string(base));
  EXPECT_EQ(next_chat_request_id(base), "req-" + u128_to_string(base + 1));
  // The reading lies behind the last id, base + 1, so the answer is base + 2. The next reading is
  // ahead again and is used as it is.
  EXPECT_EQ(next_chat_request_id(base - 5), "req-" + u128_to_string(base + 2));
  EXPECT_EQ(next_chat_request_id(base + 10), "req-" + u128_to_string(base + 10));
}

TEST(ChatRequestId, ConcurrentCallersNeverShareAnId) {
  std::vector<std::vector<std::string>> ids(4);
  std::vector<std::thread> threads;
  // Each thread appends to its own vector, so only the id counter is shared.
  for (auto& mine : ids) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < 200; ++i) mine.push_back(next_chat_request_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& mine : ids) {
    for (const auto& id : mine) {
      EXPECT_EQ(id.rfind("req-", 0), 0u);
      all.insert(id);
    }
  }
  // 4 threads with 200 ids each; a duplicate would shrink the set below 800.
  EXPECT_EQ(all.size(), 800u);
}

TEST(WsRequestId, GivenIdKeptElseVersion4Uuid) {
  EXPECT_EQ(ws_request_id(std::string(" mine ")), " mine ");
  // The fixed 4 is the version, and [89ab] covers the values that the variant bits allow.
  const std::regex form("ws-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = ws_request_id(std::nullopt);
  const std::string b = ws_request_id(std::nullopt);
  EXPECT_EQ(a.size(), 39u);
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}

TEST(NonBlank, KeepsTextWithAnyNonSpaceCharacterUntrimmed) {
  EXPECT_EQ(non_blank(std::nullopt), std::nullopt);
  EXPECT_EQ(non_blank(std::string("")), std::nullopt);
  EXPECT_EQ(non_blank(std::string("  \t")), std::nullopt);
  // The surrounding spaces stay.
  EXPECT_EQ(non_blank(std::string(" a ")), std::optional<std::string>(" a "));
}

}  // namespace request_ids_test
}  // namespace kovra::inference
