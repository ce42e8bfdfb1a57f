/*
 * Ties the directory lock to one open descriptor: acquire opens and locks the file, the returned
 * object owns the descriptor, and closing it on destruction or move assignment gives the lock up.
 * A value of -1 marks an object that owns nothing.
 */
#include "main/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "node/file_io.h"

namespace kovra::daemon {

Result<DataDirLock> DataDirLock::acquire(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kFileName;
  // Close-on-exec: a child that inherited the descriptor would hold the
  // lock after this process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return Error(node::os_error_text(errno)).context("failed to open lock file " + path.string());
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Error(node::os_error_text(err))
          .context("data directory " + dir.string() + " is in use by another kovra-daemon process");
    }
    return Error(node::os_error_text(err)).context("failed to lock " + path.string());
  }
  return DataDirLock(fd);
}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is adopted; without the self check,
    // this would close the descriptor being kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kovra::daemon
