#pragma once

#include <cstdint>

namespace kovra::log {

// Where a call stands in the source, taken by a default argument at the
// call. std::source_location would do, but the clang that builds the fuzz
// targets cannot provide it with the standard library installed here.
class CallSite {
 public:
  static constexpr CallSite current(const char* file = __builtin_FILE(), std::uint_least32_t line = __builtin_LINE()) {
    return CallSite(file, line);
  }

  constexpr const char* file_name() const { return file_; }
  constexpr std::uint_least32_t line() const { return line_; }

 private:
  constexpr CallSite(const char* file, std::uint_least32_t line) : file_(file), line_(line) {}

  const char* file_;
  std::uint_least32_t line_;
};

}  // namespace kovra::log
