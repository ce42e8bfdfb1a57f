#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace kovra {

// Replaces the file at `path` with `contents` so that a crash leaves either
// the old or the new file, never a torn one: a temporary file in the same
// directory is written, fsynced, renamed over the target, and the directory
// is fsynced. The file gets `mode` (e.g. 0600 for secrets).
Status write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                             unsigned mode = 0644);

}  // namespace kovra
