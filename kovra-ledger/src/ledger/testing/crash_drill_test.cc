#include "ledger/testing/crash_drill.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kovra::ledger::testing {
namespace {

// Writers killed at random points, a few hundred times (within a time
// budget on a slow machine); a longer run is the ledger_crash_soak
// benchmark. A kill leaves the page cache intact, so tmpfs serves as well
// as a disk here and spares the fsyncs.
TEST(LedgerCrash, KilledWritersLoseNothingTheyReported) {
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string dir = base + "/ledger-crash-" + std::to_string(::getpid());
  auto report = run_crash_drill(dir, 300, 10, 20261215, 25.0);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_GE(report->rounds, 20u);  // a loaded machine may reach only part of the 300
  EXPECT_GT(report->reported, report->rounds);
}

}  // namespace
}  // namespace kovra::ledger::testing
