#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kovra {

// Replaces the file at `path` with `contents` so that a crash leaves either
// the old or the new file, never a torn one: a temporary file in the same
// directory is written, fsynced, renamed over the target, and the directory
// is fsynced. The file gets `mode` (e.g. 0600 for secrets).
Status write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                             unsigned mode = 0644);

// Removes the temporary files that write_file_atomically leaves in `dir`
// when it is interrupted before its rename (".<name>.tmp-<pid>-<n>",
// regular files only) and that were last written before `started`; returns
// their paths. Nothing else is touched. Run it while no other process
// writes the directory (the data directory's lock), before writing there.
std::vector<std::filesystem::path> remove_stale_temp_files(const std::filesystem::path& dir,
                                                           std::filesystem::file_time_type started);

}  // namespace kovra
