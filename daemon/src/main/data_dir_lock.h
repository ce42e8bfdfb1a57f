#pragma once

#include <filesystem>

#include "core/error.h"

namespace kovra::daemon {

// An exclusive lock on the lock file of a data directory, held while the
// object lives (and so, in the node and the wallet command, for the life of
// the process). Two processes on one directory would each make an identity
// and append to one write-ahead log. The lock is flock(2)'s: the kernel
// drops it when the process ends, however it ends, so a crash leaves no
// stale lock behind.
class DataDirLock {
 public:
  // The lock file's name inside the data directory.
  static constexpr const char* kFileName = "kovra.lock";

  // Creates the lock file when missing and takes the lock without waiting.
  // Another holder gives "data directory <dir> is in use by another
  // kovra-daemon process".
  static Result<DataDirLock> acquire(const std::filesystem::path& dir);

  DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kovra::daemon
