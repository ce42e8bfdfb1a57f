/*
 * Writes files through a temporary sibling that is renamed into place, and sweeps out siblings
 * that an interrupted run left. The two halves depend on one name format: what
 * write_file_atomically builds, is_temp_name must recognise, so they have to change together.
 */
#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace kovra {
namespace {

Error sys_error(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

// Shared by all threads; with the pid it gives concurrent writers of one path different temporary
// names.
std::atomic<unsigned> g_counter{0};

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ".<name>.tmp-<pid>-<n>", the name write_file_atomically gives its
// temporary file.
bool is_temp_name(std::string_view name) {
  // A target name may itself contain ".tmp-", so the last one counts. tmp < 2 refuses an empty
  // name: "..tmp-1-2" gives 1, ".a.tmp-1-2" gives 2.
  if (!name.starts_with('.')) return false;
  std::size_t tmp = name.rfind(".tmp-");
  if (tmp == std::string_view::npos || tmp < 2) return false;
  std::string_view numbers = name.substr(tmp + 5);
  std::size_t dash = numbers.find('-');
  return dash != std::string_view::npos && is_digits(numbers.substr(0, dash)) && is_digits(numbers.substr(dash + 1));
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                             unsigned mode) {
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent, which could not be opened for the directory sync below.
  if (dir.empty()) dir = ".";
  std::string tmp = (dir / ("." + path.filename().string() + ".tmp-" + std::to_string(getpid()) +
                            "-" + std::to_string(g_counter.fetch_add(1))))
                        .string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return sys_error("failed to create " + tmp, errno);
  const char* p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return sys_error("failed to write " + tmp, err);
    }
    // write may take only part of the data; the loop goes on with the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The umask may have cut the mode given to open (0666 under 022 becomes 0644), so fchmod sets it
  // in full. The sync must precede the rename, or the new name could reach the disk before its
  // contents.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return sys_error("failed to sync " + tmp, err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sys_error("failed to rename " + tmp + " to " + path.string(), err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok_status();
}

std::vector<std::filesystem::path> remove_stale_temp_files(const std::filesystem::path& dir,
                                                           std::filesystem::file_time_type started) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    // Separate from ec, which ends the loop, so one unreadable entry does not stop the sweep.
    std::error_code entry_ec;
    // is_regular_file follows links, so links need their own test.
    if (!is_temp_name(entry.path().filename().string()) || !entry.is_regular_file(entry_ec) ||
        entry.is_symlink(entry_ec)) {
      continue;
    }
    auto written = entry.last_write_time(entry_ec);
    if (entry_ec || written >= started) continue;
    if (std::filesystem::remove(entry.path(), entry_ec)) removed.push_back(entry.path());
  }
  return removed;
}

}  // namespace kovra
