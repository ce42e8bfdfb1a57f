// What a save of the reputation store allocates, counted by this binary's
// own operator new: a save must cost the one text buffer and never a copy
// of the records (at the cap a copy is some 20 MiB, and a save of a copy
// per write once held a node at more than ten times its loaded size).
// Its own binary, so that no other test runs with the counting allocator.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <utility>

#include "network/reputation_file.h"

namespace {

// Bytes asked for by the thread that counts, while it counts, and the
// blocks' usable bytes it allocated less those it freed: what it leaves
// allocated behind it.
thread_local bool t_counting = false;
thread_local size_t t_allocated = 0;
thread_local long long t_left = 0;

void* counted(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (t_counting) {
    t_allocated += n;
    t_left += static_cast<long long>(malloc_usable_size(p));
  }
  return p;
}

void released(void* p) {
  if (t_counting && p != nullptr) t_left -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { released(p); }
void operator delete[](void* p) noexcept { released(p); }
void operator delete(void* p, size_t) noexcept { released(p); }
void operator delete[](void* p, size_t) noexcept { released(p); }

namespace kovra::network {
namespace {

namespace fs = std::filesystem;

struct Cost {
  size_t allocated = 0;  // bytes asked for
  long long left = 0;    // bytes still allocated after it
};

// What `f` allocates on this thread.
template <typename F>
Cost cost_of(F&& f) {
  t_allocated = 0;
  t_left = 0;
  t_counting = true;
  f();
  t_counting = false;
  return {t_allocated, t_left};
}

template <typename F>
size_t allocated_by(F&& f) {
  return cost_of(std::forward<F>(f)).allocated;
}

// 128-byte keys, the longest the routes let through, as at the cap.
std::string key_of(int i) {
  std::string k = "node-" + std::to_string(i) + "-";
  k.resize(128, 'k');
  return k;
}

class ReputationSaveMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kovra-rep-mem-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void fill(ReputationStore& store, int from, int to) {
    for (int i = from; i < to; ++i) store.update(key_of(i)) = {7, 3, 42.25, 0.81, 0.7, static_cast<u128>(1734230000000 + i)};
  }
  // What a copy of the map alone would allocate: every key and node.
  size_t copy_cost(const ReputationStore& store) {
    return allocated_by([&] {
      NodeReputationMap copy = store.records();
      (void)copy;
    });
  }
  // One save, rendered then written; `mapped` is the capacity of its text.
  Cost save_cost(ReputationFile& file, const ReputationStore& store, size_t* mapped = nullptr) {
    return cost_of([&] {
      RenderedReputations rendered = file.render(store);
      if (mapped != nullptr) *mapped = rendered.text.capacity();
      ASSERT_TRUE(file.write(std::move(rendered)).ok());
    });
  }

  fs::path dir_;
};

// Every save maps one text of about the file's size, sized from the last
// text so that it never doubles its way up, allocates no copy of the
// records nor a second text, and unmaps the text once it is written: the
// file holds nothing between saves (at the cap the text is some 21 MiB).
TEST_F(ReputationSaveMemory, ASaveMapsOneTextAndLeavesNothingBehind) {
  ReputationStore store;
  fill(store, 0, 16000);
  ReputationFile file(dir_ / "node_reputation.json");
  const size_t copy = copy_cost(store);
  ASSERT_GT(copy, 16000u * 128);

  for (int round = 0; round < 4; ++round) {
    store.update(key_of(round)).failure_count += 1;
    size_t mapped = 0;
    const Cost save = save_cost(file, store, &mapped);
    const size_t text = fs::file_size(dir_ / "node_reputation.json");
    const size_t bound = round == 0 ? 2 * text : text + text / 8;
    EXPECT_GE(mapped, text) << "round " << round;
    EXPECT_LE(mapped, bound + 16 * 1024) << "round " << round;
    EXPECT_LE(save.allocated, text / 4) << "round " << round << "; a copy of the map costs " << copy;
    EXPECT_LE(save.left, 4 * 1024) << "round " << round;
    EXPECT_EQ(SaveText::mapped_bytes(), 0u) << "round " << round << ": the text of a " << text << "-byte file kept";
  }
}

// When the store has grown since the last save, the text is sized once
// from the last text's size per record, instead of growing on the way.
TEST_F(ReputationSaveMemory, AGrownStoreSizesTheTextOnce) {
  ReputationStore store;
  fill(store, 0, 1000);
  ReputationFile file(dir_ / "node_reputation.json");
  (void)save_cost(file, store);
  fill(store, 1000, 1500);
  size_t mapped = 0;
  (void)save_cost(file, store, &mapped);
  const size_t text = fs::file_size(dir_ / "node_reputation.json");
  EXPECT_GE(mapped, text);
  EXPECT_LE(mapped, text + text / 8 + 16 * 1024);
}

// The text grows by moving its pages when the store outgrew its guess,
// and keeps every byte on the way.
TEST(SaveTextTest, GrowsPastItsCapacityKeepingItsBytesAndUnmapsWhenItGoes) {
  {
    SaveText text(10);
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
      const std::string piece = std::to_string(i) + ",";
      text.append(piece);
      expected += piece;
    }
    EXPECT_EQ(text.view(), expected);
    EXPECT_GE(text.capacity(), expected.size());
    EXPECT_EQ(SaveText::mapped_bytes(), text.capacity());
    SaveText moved = std::move(text);
    EXPECT_EQ(moved.view(), expected);
    EXPECT_EQ(text.size(), 0u);
    SaveText empty;
    empty.append("{}");
    EXPECT_EQ(empty.view(), "{}");
  }
  EXPECT_EQ(SaveText::mapped_bytes(), 0u);
}

}  // namespace
}  // namespace kovra::network
