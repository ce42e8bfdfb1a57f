#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

// The few file-system operations the node's own files need, with errors in
// the operating system's words ("No such file or directory (os error 2)").
namespace kovra::node {

std::string os_error_text(int err);

// The whole file. On failure *os_error (when given) receives errno, or 0
// when the failure was not the system's.
Result<std::string> read_file(const std::filesystem::path& path, int* os_error = nullptr);

// The whole file, which must be valid UTF-8 ("stream did not contain
// valid UTF-8" otherwise).
Result<std::string> read_utf8_file(const std::filesystem::path& path, int* os_error = nullptr);

// Creates dir and every missing ancestor, each new one with mode; existing
// directories are left as they are.
Status create_dir_all(const std::filesystem::path& dir, unsigned mode = 0755);

// create_dir_all of the path's parent when it has one.
Status create_parent_dirs(const std::filesystem::path& path);

}  // namespace kovra::node
