#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>

// What the system sees this process hold, read from /proc/self/statm.
namespace kovra::bench {

// Resident bytes; 0 when /proc cannot be read.
inline std::uint64_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

inline double rss_mib() { return static_cast<double>(resident_bytes()) / (1024.0 * 1024.0); }

}  // namespace kovra::bench
