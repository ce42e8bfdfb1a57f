/*
 * Reads whole files and makes directories straight on the POSIX calls, turning errno into text for
 * the caller. read_utf8_file adds an encoding check to read_file, and create_parent_dirs hands the
 * parent path to create_dir_all, which recurses upwards.
 */
#include "node/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "node/env.h"

namespace kovra::node {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Result<std::string> read_file(const std::filesystem::path& path, int* os_error) {
  if (os_error) *os_error = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto fail = [&](int err) {
    if (os_error) *os_error = err;
    return Error(os_error_text(err));
  };
  if (fd < 0) return fail(errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path, int* os_error) {
  Result<std::string> text = read_file(path, os_error);
  // *os_error stays 0 here because the read itself succeeded.
  if (text.ok() && !is_valid_utf8(*text)) return Error("stream did not contain valid UTF-8");
  return text;
}

Status create_dir_all(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return ok_status();
  if (::mkdir(dir.c_str(), mode) == 0) return ok_status();
  int err = errno;
  // Parents are made only on ENOENT: with just a present, a/b/c fails, the recursion makes a/b,
  // and the second mkdir makes c.
  if (err == ENOENT) {
    std::filesystem::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return Error(os_error_text(err));
    Status s = create_dir_all(parent, mode);
    if (!s.ok()) return s;
    if (::mkdir(dir.c_str(), mode) == 0) return ok_status();
    err = errno;
  }
  struct stat st;
  // EEXIST also comes for a regular file of that name, or when another process made the directory
  // first, so the type decides.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok_status();
  return Error(os_error_text(err));
}

Status create_parent_dirs(const std::filesystem::path& path) {
  return create_dir_all(path.parent_path());
}

}  // namespace kovra::node
