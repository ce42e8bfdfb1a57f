// What a save of the reputation store allocates, counted by this binary's
// own operator new: a save must cost the one text buffer and never a copy
// of the records (at the cap a copy is some 20 MiB, and a save of a copy
// per write once held a node at more than ten times its loaded size).
// Its own binary, so that no other test runs with the counting allocator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "network/reputation_file.h"

namespace {

// Bytes asked for by the thread that counts, while it counts.
thread_local bool t_counting = false;
thread_local size_t t_allocated = 0;

void* counted(size_t n) {
  if (t_counting) t_allocated += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace kovra::network {
namespace {

namespace fs = std::filesystem;

// Bytes that `f` allocates on this thread.
template <typename F>
size_t allocated_by(F&& f) {
  t_allocated = 0;
  t_counting = true;
  f();
  t_counting = false;
  return t_allocated;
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
  size_t save_cost(ReputationFile& file, const ReputationStore& store) {
    return allocated_by([&] { ASSERT_TRUE(file.write(file.render(store)).ok()); });
  }

  fs::path dir_;
};

// Once the file's buffer exists, saving again allocates next to nothing:
// no copy of the records, no second text. The first save allocates the
// buffer, about once the text.
TEST_F(ReputationSaveMemory, ASaveAllocatesItsOneBufferOnceAndNoCopyOfTheMap) {
  ReputationStore store;
  fill(store, 0, 2000);
  ReputationFile file(dir_ / "node_reputation.json");
  const size_t copy = copy_cost(store);
  ASSERT_GT(copy, 2000u * 128);

  const size_t first = save_cost(file, store);
  const size_t text = fs::file_size(dir_ / "node_reputation.json");
  EXPECT_LE(first, 2 * text + 64 * 1024) << "the buffer grows to the text, nothing else";
  for (int round = 0; round < 3; ++round) {
    store.update(key_of(round)).failure_count += 1;
    EXPECT_LE(save_cost(file, store), 16u * 1024) << "round " << round << "; a copy of the map costs " << copy;
  }
}

// When the store has grown since the last save, the buffer is sized once
// from the last text's size per record, instead of doubling its way up
// and holding the old and the new buffer at once.
TEST_F(ReputationSaveMemory, AGrownStoreResizesTheBufferOnce) {
  ReputationStore store;
  fill(store, 0, 1000);
  ReputationFile file(dir_ / "node_reputation.json");
  (void)save_cost(file, store);
  fill(store, 1000, 1500);
  const size_t grown = save_cost(file, store);
  const size_t text = fs::file_size(dir_ / "node_reputation.json");
  EXPECT_GE(grown, text);
  EXPECT_LE(grown, text + text / 8 + 16 * 1024);
  EXPECT_GE(file.spare_capacity(), text);
}

}  // namespace
}  // namespace kovra::network
