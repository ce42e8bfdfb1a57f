/*
 * Drives the reputation file code through real files: text is rendered, parsed, saved and loaded,
 * and the results are compared as bytes or as maps. The early tests pin down the text format and
 * what loading does with missing, damaged or leftover files. The later ones feed a store's
 * snapshots or renders to a ReputationFile and check that generations, not the order of the
 * writes, decide what stays on disk. The sliced render is stepped by hand so that the store can
 * change between steps at known points.
 */
#include "network/reputation_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <thread>

namespace kovra::network {
namespace reputation_file_test {

namespace fs = std::filesystem;

// Gives each test a directory of its own, named by process id and test name, so that parallel runs
// don't see each other's files and a directory listing shows only what the test caused.
class ReputationFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kovra-rep-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run with the same process id may have left its files here; a stale ".bad-" file
    // would upset the tests that count them.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "node_reputation.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Plants raw text without going through the save code, so malformed content can reach the
  // loader. The stream closes on return, which flushes the text before a test loads it.
  void write(std::string_view text) {
    std::ofstream out(path_, std::ios::binary);
    out << text;
  }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Matches by prefix because the name ends in a time in milliseconds that a test cannot predict.
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("node_reputation.json.bad-")) out.push_back(e.path());
    }
    return out;
  }

  fs::path dir_;
  fs::path path_;
};

// The members without their enclosing braces, so that a test can put unknown members in front of
// them or wrap them as it needs. The values must stay equal to those of kExpected.
constexpr std::string_view kRecord =
    R"("success_count":12,"failure_count":1,"avg_latency_ms":84.5,"identity_score":0.9,)"
    R"("hardware_capability_score":0.7,"last_updated_ms":1700000000000)";
const NodeReputation kExpected{12, 1, 84.5, 0.9, 0.7, 1700000000000};

// Layout checked against Python: json.dumps({"n\u00e9\t\"": {...}}, indent=2, ensure_ascii=False)
// with the record above (latency 250.0); Python writes the same text for
// these values (no exponents, integral doubles keep ".0").
TEST_F(ReputationFileTest, RenderedLayout) {
  EXPECT_EQ(render_node_reputations({}), "{}");
  // The key covers both sides of escaping: the two UTF-8 bytes of the accented letter pass through
  // as they are, while the tab and the quote become \t and \".
  NodeReputationMap map{{"n\xc3\xa9\t\"", {3, 0, 250.0, 1.0, 0.25, 42}}};
  EXPECT_EQ(render_node_reputations(map),
            "{\n"
            "  \"n\xc3\xa9\\t\\\"\": {\n"
            "    \"success_count\": 3,\n"
            "    \"failure_count\": 0,\n"
            "    \"avg_latency_ms\": 250.0,\n"
            "    \"identity_score\": 1.0,\n"
            "    \"hardware_capability_score\": 0.25,\n"
            "    \"last_updated_ms\": 42\n"
            "  }\n"
            "}");
}

TEST_F(ReputationFileTest, AcceptedForms) {
  // Besides the plain forms, the cases cover whitespace around the document, an unknown nested
  // member that is skipped, and a repeated key whose second record wins. The last gives 120
  // without a fraction for a floating-point field, and 2^128 - 1, the largest timestamp that fits
  // u128.
  struct Case {
    std::string text;
    NodeReputationMap expected;
  } cases[] = {
      {"{}", {}},
      {" \t\r\n{\"a\":{" + std::string(kRecord) + "}}\n", {{"a", kExpected}}},
      {R"({"a":{"x":[{"deep":[1,2,{}]}],)" + std::string(kRecord) + "}}", {{"a", kExpected}}},
      {R"({"a":[12,1,84.5,0.9,0.7,1700000000000]})", {{"a", kExpected}}},
      {R"({"a":[1,1,1,1,1,1],"a":[12,1,84.5,0.9,0.7,1700000000000]})", {{"a", kExpected}}},
      {R"({"a":[0,0,120,0,0,340282366920938463463374607431768211455]})",
       {{"a", {0, 0, 120.0, 0, 0, ~u128{0}}}}},
  };
  for (const auto& c : cases) {
    auto map = parse_node_reputations(c.text);
    // Must stop the test here on failure, since the next line takes the value of the result.
    ASSERT_TRUE(map.ok()) << c.text << ": " << map.error().message();
    EXPECT_EQ(map.value(), c.expected) << c.text;
  }
}

TEST_F(ReputationFileTest, RejectedForms) {
  // Each text is close to a valid one: a byte order mark, trailing text, a missing
  // last_updated_ms, five or seven array elements instead of six. Numbers are strict too: 3.0 and
  // -1 are refused for a count, 1e999 overflows a double, and the final integer is 2^128, one more
  // than the largest accepted above.
  for (std::string text : {
           std::string(""), std::string("  \n"), std::string("{} x"), std::string("\xef\xbb\xbf{}"),
           std::string("[]"), std::string("{\"a\":5}"),
           std::string(R"({"a":{"success_count":1,"failure_count":1,"avg_latency_ms":1,"identity_score":1,"hardware_capability_score":1}})"),
           std::string(R"({"a":{"success_count":1,"success_count":1}})"),
           std::string(R"({"a":[3.0,1,1,1,1,1]})"), std::string(R"({"a":[-1,1,1,1,1,1]})"),
           std::string(R"({"a":[1,1,null,1,1,1]})"), std::string(R"({"a":[1,1,1,1,1]})"),
           std::string(R"({"a":[1,1,1,1,1,1,1]})"), std::string(R"({"a":[1,1,1e999,1,1,1]})"),
           std::string(R"({"a":[1,1,1,1,1,340282366920938463463374607431768211456]})"),
       }) {
    EXPECT_FALSE(parse_node_reputations(text).ok()) << text;
  }
}

TEST_F(ReputationFileTest, MissingFileLoadsEmptyWithoutSideEffects) {
  EXPECT_TRUE(load_node_reputations(path_).empty());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(set_aside().empty());
}

// A file that fails to load is kept aside, so the first save after start-up
// cannot destroy what it held.
TEST_F(ReputationFileTest, BadFileIsMovedAsideNotOverwritten) {
  // The record itself is valid and only the trailing word is wrong, so the empty map below shows
  // that nothing is salvaged from a flawed text.
  const std::string bad = "{\"a\":{" + std::string(kRecord) + "}} stray";
  write(bad);
  EXPECT_TRUE(load_node_reputations(path_).empty());
  auto aside = set_aside();
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream in(aside[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bad);
  // The file was renamed, not copied, which leaves the path free for the save that follows.
  EXPECT_FALSE(fs::exists(path_));

  ASSERT_TRUE(save_node_reputations(path_, {{"b", kExpected}}).ok());
  EXPECT_EQ(load_node_reputations(path_), (NodeReputationMap{{"b", kExpected}}));
}

TEST_F(ReputationFileTest, SaveLoadRoundTripDropsUnknownMembers) {
  // The unknown member is tolerated on load but has no place in NodeReputation, so the next save
  // writes the file without it.
  write("{\"a\":{\"extra\":[{\"x\":1}]," + std::string(kRecord) + "}}");
  auto map = load_node_reputations(path_);
  ASSERT_EQ(map.size(), 1u);
  ASSERT_TRUE(save_node_reputations(path_, map).ok());
  EXPECT_EQ(read().find("extra"), std::string::npos);
  EXPECT_EQ(load_node_reputations(path_), map);

  // Saving an empty map replaces the earlier content instead of leaving the old records in place.
  ASSERT_TRUE(save_node_reputations(path_, {}).ok());
  EXPECT_EQ(read(), "{}");
}

TEST_F(ReputationFileTest, NonFiniteScoresNeverMakeTheFileUnreadable) {
  NodeReputationMap map{{"a", {1, 2, std::nan(""), INFINITY, -INFINITY, 3}}};
  ASSERT_TRUE(save_node_reputations(path_, map).ok());
  auto back = load_node_reputations(path_);
  ASSERT_EQ(back.size(), 1u);
  // All three scores come back as 0.0 while the counts and the timestamp beside them are
  // untouched.
  EXPECT_EQ(back.at("a"), (NodeReputation{1, 2, 0.0, 0.0, 0.0, 3}));
  EXPECT_TRUE(set_aside().empty());
}

TEST_F(ReputationFileTest, LeftoverTemporariesAreRemovedOnLoad) {
  write("{}");
  // The unnamed stream is destroyed at the end of the statement, so the file is complete and
  // closed before the load looks for it.
  std::ofstream(dir_ / ".node_reputation.json.tmp-1-0") << "{\"half";
  std::ofstream(dir_ / "other.txt") << "keep";
  EXPECT_TRUE(load_node_reputations(path_).empty());
  EXPECT_FALSE(fs::exists(dir_ / ".node_reputation.json.tmp-1-0"));
  EXPECT_TRUE(fs::exists(dir_ / "other.txt"));
}

TEST_F(ReputationFileTest, OlderSnapshotNeverReplacesNewer) {
  ReputationFile file(path_);
  ReputationStore store;
  store.update("a").success_count = 1;
  auto older = store.snapshot();
  store.update("a").success_count = 2;
  auto newer = store.snapshot();
  // Saved in reverse order on purpose: the older snapshot arrives second, and skipping it still
  // counts as success.
  ASSERT_TRUE(file.save(newer).ok());
  ASSERT_TRUE(file.save(older).ok());  // skipped
  EXPECT_EQ(file.landed_generation(), newer.generation);
  EXPECT_EQ(load_node_reputations(path_).at("a").success_count, 2u);
}

TEST_F(ReputationFileTest, ConcurrentSavesEndWithTheNewestState) {
  ReputationFile file(path_);
  ReputationStore store;
  // Stands in for the reputation lock: it covers the updates and the snapshot together, so a
  // higher generation means a later state. The save runs outside it, which is what lets snapshots
  // reach the file out of order.
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        ReputationSnapshot snap;
        {
          std::lock_guard<std::mutex> lock(mu);
          auto& r = store.update("shared");
          ++r.success_count;
          store.update("t" + std::to_string(t)).success_count = static_cast<uint64_t>(i);
          snap = store.snapshot();
        }
        EXPECT_TRUE(file.save(snap).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto map = load_node_reputations(path_);
  // Four threads add 25 each, so only the last snapshot holds 100. Each thread's own key ends at
  // 24, the last value of i.
  EXPECT_EQ(map.at("shared").success_count, 100u);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(map.at("t" + std::to_string(t)).success_count, 24u);
}

// The two-step save (render under the lock, write after it) writes the
// same text as a save of a copy, keeps the newest state on disk whatever
// order the writes come in, and keeps its buffer for the next render.
TEST_F(ReputationFileTest, RenderThenWriteSavesWithoutACopy) {
  ReputationFile file(path_);
  ReputationStore store;
  store.update("a") = {1, 2, 30.5, 0.8, 0.7, 99};
  store.update("b\n") = {0, 1, std::nan(""), 0.78, 0.7, 100};
  RenderedReputations older = file.render(store);
  // The same records as the whole-map render, in the order of the
  // table's buckets rather than of its iteration.
  auto rendered = parse_node_reputations(older.text.view());
  ASSERT_TRUE(rendered.ok());
  // Both sides are parsed before comparing, so entry order doesn't matter. The NaN latency has
  // become 0.0 in both texts; a NaN left in a record would compare unequal even to itself.
  EXPECT_EQ(rendered.value(), parse_node_reputations(render_node_reputations(store.records())).value());
  EXPECT_EQ(older.non_finite, 1u);
  store.update("a").success_count = 2;
  RenderedReputations newer = file.render(store);  // while `older` is out: a text of its own
  auto written = file.write(std::move(newer));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), read().size());
  auto stale = file.write(std::move(older));
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(stale.value(), 0u) << "an older text never replaces a newer file";
  EXPECT_EQ(load_node_reputations(path_).at("a").success_count, 2u);
  // The stale text was dropped before any file work, so neither the write count nor the byte count
  // moved.
  EXPECT_EQ(file.writes(), 1u);
  EXPECT_EQ(file.bytes_written(), read().size());

  for (int i = 0; i < 3; ++i) {
    store.update("a").failure_count += 1;
    ASSERT_TRUE(file.write(file.render(store)).ok());
  }
  // The record began with failure_count 2 and the loop added 3, each increment raising the
  // generation so that none of the writes is skipped.
  EXPECT_EQ(load_node_reputations(path_).at("a").failure_count, 5u);

  // The parent directory doesn't exist, so the write fails, and a failed write must not advance
  // the landed generation.
  ReputationFile unwritable(dir_ / "missing-dir" / "node_reputation.json");
  EXPECT_FALSE(unwritable.write(unwritable.render(store)).ok());
  EXPECT_EQ(unwritable.landed_generation(), 0u);
}

// A save renders the store a slice at a time, the store changing between
// slices as requests take the lock: the text must still hold each key
// once, every record that was there throughout, and parse; a table that
// rehashed under it starts over rather than writing keys twice or losing
// the ones it moved.
TEST_F(ReputationFileTest, RenderInSlicesHoldsEachKeyOnceWhateverChangesBetweenSlices) {
  struct Case {
    const char* what;
    bool grow;     // new keys between slices, past the table's buckets
    bool change;   // updates of records already rendered, and evictions
  };
  for (const Case c : {Case{"no changes", false, false}, Case{"updates and evictions at the cap", false, true},
                       Case{"a table that grows", true, false}}) {
    SCOPED_TRACE(c.what);
    ReputationFile file(path_);
    // With a cap of 3000 the store is exactly full after the loop below, so every new key evicts a
    // record; with 100000 nothing is evicted and the table is free to grow.
    ReputationStore store({}, c.change ? 3000 : 100000);
    for (int i = 0; i < 3000; ++i) store.update("key-" + std::to_string(i)) = {1, 0, 1.0, 0.5, 0.5, 1000u + i};
    const NodeReputationMap at_start = store.records();
    // Read before the render starts, because the text must carry the generation from its start
    // even if the store changes or the render begins again.
    const uint64_t generation = store.generation();
    auto render = file.render_in_slices(store);
    int slices = 0, added = 0;
    // Only unfinished steps are counted. At 64 records or more a step, 3000 records take at most
    // about 47 steps.
    while (!render->step(store, 64)) {
      ++slices;
      if (c.change) {
        // The oldest records give way to new keys, and a rendered one changes.
        for (int i = 0; i < 5; ++i) store.update("new-" + std::to_string(added++)) = {0, 1, 2.0, 0.5, 0.5, 9000};
        store.update("key-2999").success_count += 1;
      }
      // By the third slice some buckets are already in the text. Keys are then added just until
      // the bucket count changes, which gives one rehash and therefore the single restart expected
      // below.
      if (c.grow && slices == 3) {
        const size_t buckets = store.records().bucket_count();
        while (store.records().bucket_count() == buckets) store.update("grown-" + std::to_string(added++));
      }
    }
    EXPECT_GT(slices, 10);
    EXPECT_EQ(render->restarts(), c.grow ? 1u : 0u);
    RenderedReputations rendered = file.finish(std::move(render));
    EXPECT_EQ(rendered.generation, generation) << "changes during the render are the next save's";
    auto parsed = parse_node_reputations(rendered.text.view());
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    size_t entries = 0;
    const std::string_view text = rendered.text.view();
    // Counts records in the raw text, since the parser keeps only the later of two equal keys and
    // the parsed map alone would hide a duplicate.
    for (std::size_t at = 0; (at = text.find("\"success_count\"", at)) != std::string_view::npos; ++at) ++entries;
    EXPECT_EQ(entries, parsed.value().size()) << "no key written twice";
    for (const auto& [key, record] : store.records()) {
      // Keys added during the render may or may not be in the text, depending on whether their
      // bucket had been passed, and key-2999 was updated along the way, so neither can be held to
      // a fixed expectation.
      if (!at_start.contains(key) || key == "key-2999") continue;
      ASSERT_TRUE(parsed.value().contains(key)) << key;
      EXPECT_EQ(parsed.value().at(key).last_updated_ms, record.last_updated_ms);
    }
    // Left out when records are evicted: the text may still show a record that has since gone, or
    // lack one added to a bucket already rendered.
    if (!c.change) {
      // Unchanged, or begun again after the growth: the store as it stands.
      EXPECT_EQ(parsed.value().size(), store.size());
    }
    ASSERT_TRUE(file.write(std::move(rendered)).ok());
    EXPECT_EQ(load_node_reputations(path_).size(), parsed.value().size());
    // The next case starts without a file, so its load can only see what it wrote itself.
    fs::remove(path_);
  }
}

TEST_F(ReputationFileTest, UnwritableDirectoryIsReportedAndKeepsMemory) {
  ReputationFile file(dir_ / "missing-dir" / "node_reputation.json");
  ReputationStore store;
  store.update("a");
  // The failure comes back as a status, and the store keeps its record for a later attempt.
  EXPECT_FALSE(file.save(store.snapshot()).ok());
  EXPECT_EQ(file.landed_generation(), 0u);
  EXPECT_EQ(store.size(), 1u);
}

}  // namespace reputation_file_test
}  // namespace kovra::network
