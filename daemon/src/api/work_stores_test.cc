#include "api/work_stores.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KOVRA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVRA_TEST_ASAN 1
#endif
#endif

#ifdef KOVRA_TEST_ASAN
// The sanitizer runtime's allocator interface (its header ships with clang,
// not with every GCC).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#else
#include <malloc.h>
#endif

namespace kovra::api {
namespace work_stores_test {

#ifdef KOVRA_TEST_ASAN
// Under the sanitizer the allocator is its own: every block is counted as
// the node's allocator would take it (heap_block_bytes of its size), from
// the sizes the program really asks for.
std::atomic<int64_t> g_live_blocks{0};
void count_malloc(const volatile void*, size_t size) { g_live_blocks += heap_block_bytes(size); }
void count_free(const volatile void* p) {
  g_live_blocks -= heap_block_bytes(__sanitizer_get_allocated_size(p));
}
int64_t live_heap_bytes() {
  static const bool installed = (__sanitizer_install_malloc_and_free_hooks(count_malloc, count_free), true);
  (void)installed;
  return g_live_blocks.load();
}
#else
// The allocator's own count: bytes in use, mmapped blocks included.
int64_t live_heap_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}
#endif

wire::WorkResponse response(std::string id, std::size_t tokens, std::size_t token_length = 40) {
  return wire::WorkResponse{std::move(id), "peer", std::vector<std::string>(tokens, std::string(token_length, 't')),
                            0.0f, std::nullopt};
}

TEST(WorkStores, HeldBytesCountTheTextsOnTheHeap) {
  const std::size_t empty = held_bytes(response("r", 0));
  EXPECT_GE(empty, sizeof(wire::WorkResponse));
  // A thousand 40-byte words: at least their objects and their text.
  EXPECT_GE(held_bytes(response("r", 1000)), empty + 1000 * (sizeof(std::string) + 40));
  // Short words live inside their string objects.
  EXPECT_LT(held_bytes(response("r", 1000, 3)), empty + 1000 * (sizeof(std::string) + 8));
}

TEST(WorkStores, ResultQueueDropsTheOldestByCountAndByBytes) {
  const std::size_t one = held_bytes(response("x", 100));
  WorkResultQueue queue(3 * one + one / 2);
  // By count: the caller's bound.
  for (int i = 0; i < 3; ++i) queue.push(response("c" + std::to_string(i), 0), 2);
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.front().request_id, "c1");
  // By bytes: four large answers do not fit in three and a half.
  queue = WorkResultQueue(3 * one + one / 2);
  for (int i = 0; i < 4; ++i) queue.push(response("b" + std::to_string(i), 100), 128);
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.front().request_id, "b1");
  EXPECT_LE(queue.bytes(), 3 * one + one / 2);
  // One answer larger than the whole bound is not kept at all.
  queue.push(response("huge", 400), 128);
  EXPECT_EQ(queue.find(std::string("huge")), nullptr);
  EXPECT_LE(queue.bytes(), 3 * one + one / 2);
  // Taking gives the bytes back.
  while (!queue.empty()) ASSERT_TRUE(queue.take(std::nullopt));
  EXPECT_EQ(queue.bytes(), 0u);
}

TEST(WorkStores, ResultQueueFindsAndTakesByRequestIdOldestFirst) {
  WorkResultQueue queue;
  queue.push({"a", "p1", {"x"}, 0.0f, std::nullopt}, 128);
  queue.push({"b", "p2", {}, 0.0f, std::nullopt}, 128);
  queue.push({"a", "p3", {}, 0.0f, std::nullopt}, 128);
  ASSERT_NE(queue.find(std::string("a")), nullptr);
  EXPECT_EQ(queue.find(std::string("a"))->peer_id, "p1");
  EXPECT_EQ(queue.find(std::string("zz")), nullptr);
  EXPECT_EQ(queue.size(), 3u) << "find takes nothing";
  EXPECT_EQ(queue.take(std::string("a"))->peer_id, "p1");
  EXPECT_EQ(queue.take(std::nullopt)->peer_id, "p2");
  EXPECT_EQ(queue.take(std::string("a"))->peer_id, "p3");
  EXPECT_FALSE(queue.take(std::nullopt));
}

TEST(WorkStores, DraftStoreKeepsOnePerWorkIdAndDropsTheOldest) {
  const std::size_t one = held_bytes(response("w", 100)) + 2;
  // By count.
  DraftResultStore by_count(2, 1u << 30);
  EXPECT_TRUE(by_count.insert("w0", response("w0", 1)));
  EXPECT_FALSE(by_count.insert("w0", response("w0", 5))) << "the first draft of a work id stays";
  EXPECT_EQ(by_count.find("w0")->draft_tokens.size(), 1u);
  EXPECT_TRUE(by_count.insert("w1", response("w1", 1)));
  EXPECT_TRUE(by_count.insert("w2", response("w2", 1)));
  EXPECT_FALSE(by_count.contains("w0"));
  EXPECT_TRUE(by_count.contains("w1") && by_count.contains("w2"));
  // A taken draft leaves the order too: the next to go is the oldest left.
  EXPECT_TRUE(by_count.take("w1"));
  EXPECT_TRUE(by_count.insert("w3", response("w3", 1)));
  EXPECT_TRUE(by_count.insert("w4", response("w4", 1)));
  EXPECT_FALSE(by_count.contains("w2"));
  EXPECT_TRUE(by_count.contains("w3") && by_count.contains("w4"));
  EXPECT_EQ(by_count.size(), 2u);

  // By bytes.
  DraftResultStore by_bytes(1024, 2 * one + one / 2);
  for (int i = 0; i < 3; ++i) by_bytes.insert("w" + std::to_string(i), response("w" + std::to_string(i), 100));
  EXPECT_EQ(by_bytes.size(), 2u);
  EXPECT_FALSE(by_bytes.contains("w0"));
  EXPECT_LE(by_bytes.bytes(), 2 * one + one / 2);
  EXPECT_TRUE(by_bytes.take("w1") && by_bytes.take("w2"));
  EXPECT_EQ(by_bytes.bytes(), 0u);
}

// A draft is filed and queued as a copy; taken from either store, the
// other entry is spent: no lookup sees it, a later draft for the work id
// is filed afresh, and a copy queued after its draft was taken is not
// queued at all.
TEST(WorkStores, ADraftAndItsQueuedCopyAreHandedOutOnce) {
  const wire::WorkResponse gossip{"w", "gossip-peer", {"g"}, 0.0f, std::nullopt};
  enum class From { kDrafts, kQueueById, kQueueOldest, kDraftsBeforeTheCopyIsQueued };
  for (From from : {From::kDrafts, From::kQueueById, From::kQueueOldest, From::kDraftsBeforeTheCopyIsQueued}) {
    SCOPED_TRACE(static_cast<int>(from));
    DraftResultStore drafts;
    WorkResultQueue queue;
    const wire::WorkResponse draft = response("w", 2);
    std::shared_ptr<DraftClaim> claim = drafts.insert("w", draft);
    ASSERT_NE(claim, nullptr);
    EXPECT_EQ(drafts.insert("w", response("w", 5)), nullptr) << "one draft per work id while it waits";
    if (from != From::kDraftsBeforeTheCopyIsQueued) queue.push(draft, 128, claim);
    queue.push(gossip, 128);

    std::optional<wire::WorkResponse> got;
    switch (from) {
      case From::kDrafts:
      case From::kDraftsBeforeTheCopyIsQueued: got = drafts.take("w"); break;
      case From::kQueueById: got = queue.take(std::string("w")); break;
      case From::kQueueOldest: got = queue.take(std::nullopt); break;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, draft);
    if (from == From::kDraftsBeforeTheCopyIsQueued) queue.push(draft, 128, claim);

    // Neither store hands it out again.
    EXPECT_FALSE(drafts.contains("w"));
    EXPECT_EQ(drafts.find("w"), nullptr);
    EXPECT_FALSE(drafts.take("w"));
    ASSERT_NE(queue.find(std::string("w")), nullptr);
    EXPECT_EQ(*queue.find(std::string("w")), gossip) << "only the gossip answer is left for the id";
    EXPECT_EQ(*queue.find(std::nullopt), gossip);

    // The spent entries go; the gossip answer stays.
    queue.drop_spent();
    drafts.drop_spent("w");
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(drafts.size(), 0u);
    EXPECT_EQ(drafts.bytes(), 0u);
    EXPECT_EQ(*queue.take(std::string("w")), gossip);
    EXPECT_FALSE(queue.take(std::nullopt));
    EXPECT_EQ(queue.bytes(), 0u);

    // A new draft for the work id is filed, with a claim of its own.
    std::shared_ptr<DraftClaim> next = drafts.insert("w", response("w", 3));
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, claim);
    EXPECT_EQ(drafts.find("w")->draft_tokens.size(), 3u);
  }
}

// Each store's byte count must be what its entries take from the heap, not
// the length of their texts: a draft of 8,192 short words is 256 KiB of
// text but holds 8,192 string objects and as many blocks. Filled far past
// their bound with drafts of several shapes, the stores stay within it, the
// heap they hold is within 5% (plus a page for the containers' tables) of
// their count, and the count states at most 1.5 times that heap.
TEST(WorkStores, ByteBoundsCountWhatTheEntriesTakeFromTheHeap) {
  struct Shape {
    const char* what;
    std::size_t tokens;
    std::size_t token_length;
  };
  const Shape shapes[] = {
      {"the largest draft: 8,192 words of 31 bytes", 8192, 31},
      {"words inside their string objects", 8192, 1},
      {"words that fill a 32-byte block", 8192, 23},
      {"a few long words", 64, 4096},
  };
  constexpr std::size_t kBound = 3u << 20;
  for (const Shape& shape : shapes) {
    for (const bool queue_store : {false, true}) {
      SCOPED_TRACE(std::string(shape.what) + (queue_store ? ", work response queue" : ", draft store"));
      const wire::WorkResponse model{std::string(128, 'r'), std::string(128, 'p'),
                                     std::vector<std::string>(shape.tokens, std::string(shape.token_length, 't')),
                                     0.0f, 1};
      const std::size_t inserts = 3 * kBound / held_bytes(model) + 3;
      const int64_t before = live_heap_bytes();
      std::size_t counted = 0;
      std::size_t kept = 0;
      {
        WorkResultQueue queue(kBound);
        DraftResultStore drafts(1024, kBound);
        for (std::size_t i = 0; i < inserts; ++i) {
          const std::string id = std::to_string(i) + std::string(120, 'w');
          if (queue_store) {
            queue.push(model, 2048);
          } else {
            drafts.insert(id, model);
          }
        }
        counted = queue_store ? queue.bytes() : drafts.bytes();
        kept = queue_store ? queue.size() : drafts.size();
        const int64_t held = live_heap_bytes() - before;
        EXPECT_LT(kept, inserts) << "the bound was reached";
        EXPECT_GE(kept, 1u);
        EXPECT_LE(counted, kBound);
        EXPECT_LE(held, static_cast<int64_t>(counted + counted / 20 + 4096)) << "the count understates the heap";
        EXPECT_LE(static_cast<int64_t>(counted), held + held / 2) << "the count overstates the heap";
      }
    }
  }
}

}  // namespace work_stores_test
}  // namespace kovra::api
