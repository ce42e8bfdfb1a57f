// A child process updates and saves the reputation map in a loop and is
// killed with SIGKILL at random moments. After every kill the file must
// load (nothing set aside as unreadable) and hold the last state the child
// reported as saved, or the one after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "network/reputation_file.h"

namespace kovra::network {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void run_child(const fs::path& path, int report_fd) {
  ReputationStore store(load_node_reputations(path));
  ReputationFile file(path);
  for (;;) {
    auto& r = store.update("counter");
    ++r.success_count;
    r.avg_latency_ms = static_cast<double>(r.success_count) / 3.0;
    r.last_updated_ms = r.success_count;
    // Some bulk, so that a kill can land in the middle of a write.
    for (int i = 0; i < 40; ++i) store.update("peer-" + std::to_string(i)).failure_count = r.success_count;
    if (!file.save(store.snapshot()).ok()) ::_exit(3);
    uint64_t saved = r.success_count;
    if (::write(report_fd, &saved, sizeof saved) != sizeof saved) ::_exit(4);
  }
}

// The last whole report in the pipe, or `previous` when there is none.
uint64_t last_report(int fd, uint64_t previous) {
  uint64_t value = previous;
  uint64_t buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (n >= static_cast<ssize_t>(sizeof(uint64_t))) value = buf[n / sizeof(uint64_t) - 1];
  }
  return value;
}

TEST(ReputationCrashTest, FileSurvivesSigkillAtRandomMoments) {
  const fs::path dir = fs::temp_directory_path() / ("kovra-rep-crash-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path path = dir / "node_reputation.json";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 30000);

  uint64_t reported = 0;
  int kills_after_progress = 0;
  for (int round = 0; round < 30; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_child(path, fds[1]);
    }
    ::close(fds[1]);
    // Every other round waits for one reported save first, so that progress
    // is made however slow the disk is; the others may kill the very first
    // save half way.
    uint64_t first_report = reported;
    if (round % 2 == 1) {
      ASSERT_EQ(::read(fds[0], &first_report, sizeof first_report),
                static_cast<ssize_t>(sizeof first_report));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own, status " << status;
    const uint64_t now_reported = last_report(fds[0], first_report);
    ::close(fds[0]);
    if (now_reported > reported) ++kills_after_progress;
    reported = now_reported;

    if (!fs::exists(path)) {
      ASSERT_EQ(reported, 0u) << "file vanished after a save was reported";
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto map = parse_node_reputations(text);
    ASSERT_TRUE(map.ok()) << "round " << round << ": " << map.error().message();
    const uint64_t on_disk = map->at("counter").success_count;
    EXPECT_GE(on_disk, reported) << "round " << round;
    EXPECT_LE(on_disk, reported + 1) << "round " << round;
    EXPECT_EQ(map->at("peer-39").failure_count, on_disk);
    reported = on_disk;
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_FALSE(e.path().filename().string().find(".bad-") != std::string::npos) << e.path();
  }
  EXPECT_GT(reported, 0u);
  EXPECT_GE(kills_after_progress, 15);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kovra::network
