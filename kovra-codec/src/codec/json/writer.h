#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/int128.h"

namespace kovra::json {

// Token-level JSON text output into one growable byte buffer. Numbers and
// strings follow the node's canonical rules:
//  - strings: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx (lower
//    case), every other byte (slash, 0x7F, UTF-8) unchanged;
//  - integers in decimal, u128 in full;
//  - floats with the shortest digits that read back at the float's own
//    width, plain notation for exponents -5..15 (f64) or -6..12 (f32), an
//    integral value ending in ".0", otherwise d.ddde+X / d.ddde-X; NaN and
//    the infinities as null.
void append_string(std::string& out, std::string_view text);
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);
void append_u128(std::string& out, u128 v);
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

// Writes compact JSON (no white space) or indented JSON (two spaces per
// level, "key": value, no line feed at the end). The caller drives the
// structure; the writer inserts separators and indentation.
// `out` must outlive the writer.
class JsonWriter {
 public:
  JsonWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  bool pretty() const { return pretty_; }
  std::string& buffer() { return out_; }

  void begin_object() { open('{'); }
  // Writes the separator, the key and the colon; the value follows.
  void key(std::string_view key);
  void end_object() { close('}'); }

  void begin_array() { open('['); }
  // Writes the separator before the next array element.
  void element();
  void end_array() { close(']'); }

  void null() { out_ += "null"; }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void u64(std::uint64_t v) { append_u64(out_, v); }
  void i64(std::int64_t v) { append_i64(out_, v); }
  void u128(kovra::u128 v) { append_u128(out_, v); }
  void f32(float v) { append_f32(out_, v); }
  void f64(double v) { append_f64(out_, v); }
  void string(std::string_view v) { append_string(out_, v); }

 private:
  void open(char c);
  void close(char c);
  void newline_indent(int level);

  std::string& out_;
  bool pretty_;
  int level_ = 0;
  bool first_ = true;
};

}  // namespace kovra::json
