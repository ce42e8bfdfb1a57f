#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/int128.h"
#include "codec/json/read_error.h"

namespace kovra::json {

// No bound on the length of a string: files, gossip and peer messages,
// whose size is bounded where they are received.
inline constexpr std::size_t kUnboundedText = SIZE_MAX;
// The bound on every string an HTTP caller sends (bodies, queries,
// WebSocket messages) unless its field declares its own (json::Text<N>).
// Honest texts stay far below it: ids, keys, hashes and signatures in hex
// are at most a few hundred bytes; prompts, drafts and tensors declare theirs.
inline constexpr std::size_t kDefaultCallerTextBytes = 1024;

// No bound on the elements of an array or the entries of an object: files,
// gossip and peer messages, as for texts.
inline constexpr std::size_t kUnboundedElements = SIZE_MAX;
// The bound on the elements of every array and the entries of every object
// an HTTP caller sends unless its field declares its own (json::ListOf<C, N>).
// Honest lists stay far below it: records have at most 63 fields, a tensor's
// shape a handful of dimensions, a private mesh at most 128 members; chat
// messages and draft tokens declare theirs.
inline constexpr std::size_t kDefaultCallerElements = 1024;

// Where a reader of callers' input takes the memory its decoded values will
// hold, as it builds them: strings on the heap, the slots of lists. A read
// that cannot take more fails with the memory error
// (JsonErrorCategory::memory), so a body's decoded form is bounded by the
// same budget as its bytes.
class DecodedMemory {
 public:
  // Takes `bytes` more, or nothing and false.
  virtual bool take(std::size_t bytes) = 0;

 protected:
  ~DecodedMemory() = default;
};

// What the heap takes for a block of `n` bytes: the C library's header and
// its 16-byte alignment, 32 bytes at least.
inline constexpr std::size_t heap_block_bytes(std::size_t n) {
  const std::size_t chunk = (n + 8 + 15) & ~std::size_t{15};
  return chunk < 32 ? 32 : chunk;
}

// The text of the memory error.
inline constexpr std::string_view kDecodedMemoryRefusal = "Too many request bodies in flight";

// A number as the reader classifies it: an integer within u64, a negative
// integer within i64 (-0 is the float -0.0), or else the nearest double.
struct JsonNumber {
  enum class Kind { u64, i64, f64 };
  Kind kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// One-pass JSON reader over a contiguous buffer, shared by every record
// reader. Each read_* call skips white space, reads one value by the rules
// for its type, and returns false on failure with error() filled in; after
// a failure the reader must not be used further (except to take error()).
//
// The body reader (track_path = true) records the path of the value being
// read (push_key/push_index/pop around nested values) and puts it in the
// error; the byte reader does not. Depth budget: 128 per read; entering an
// array or object that is read as a value takes one level (enter/leave).
// `input` must outlive the reader.
class JsonReader {
 public:
  JsonReader(std::string_view input, bool track_path);
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // --- scalar values -------------------------------------------------------
  // A string of at most text_limit() bytes (decoded); a longer one fails
  // with the data error "invalid length N, expected a string of at most M
  // bytes", before anything is copied.
  bool read_string(std::string& out);

  // The bound read_string applies; kUnboundedText unless set. A field
  // that declares its own bound swaps it in around its read.
  std::size_t text_limit() const { return text_limit_; }
  void set_text_limit(std::size_t max_bytes) { text_limit_ = max_bytes; }

  // The bound on the elements (or entries) of the next array or object the
  // reader enters; every one entered after it takes the default again. A
  // longer one fails with "invalid length N, expected a sequence of at most
  // M elements" ("a map of at most M entries") once the rest of it was
  // skipped to count N, before its elements past M are decoded.
  std::size_t default_element_limit() const { return default_element_limit_; }
  void set_default_element_limit(std::size_t max_elements) {
    default_element_limit_ = max_elements;
    element_limit_ = max_elements;
  }
  // A field that declares its own bound sets it just before its read.
  void set_element_limit(std::size_t max_elements) { element_limit_ = max_elements; }

  // Decoded values' memory is taken from `memory` (none: not counted);
  // `memory` must outlive the reader.
  void set_decoded_memory(DecodedMemory* memory) { decoded_memory_ = memory; }
  // Counts `bytes` of decoded values; false with the memory error set when
  // the memory cannot be taken. Counted in steps, so a read's last few KiB
  // may go uncounted.
  bool charge(std::size_t bytes);
  bool read_bool(bool& out);
  // An integer within [0, max]; `expected` names the type ("u32").
  bool read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out);
  // An integer within [min, max].
  bool read_signed(std::int64_t min, std::int64_t max, std::string_view expected,
                   std::int64_t& out);
  // The 128-bit rule: digits only, "-" is "number out of range", anything
  // that does not start with a digit is "invalid number".
  bool read_u128(u128& out);
  bool read_f64(double& out, std::string_view expected = "f64");
  // Integers round straight to f32; other numbers go through f64.
  bool read_f32(float& out, std::string_view expected = "f32");
  // For optional values: true in `is_null` when the next value is null
  // (consumed); otherwise nothing is consumed and the inner reader runs.
  bool read_null(bool& is_null);
  // Any number (the next value must start with "-" or a digit, else the
  // type-mismatch error with `expected`).
  bool read_number(JsonNumber& out, std::string_view expected);
  // An enumeration of unit variants: a string naming it, or {"name": null}.
  bool read_unit_variant(std::span<const std::string_view> names, std::size_t& index);

  // Skips one well-formed value without recursion. Its arrays and objects
  // take levels of the depth budget like values that are read; numbers are
  // checked for their grammar only, so one beyond the range of a double is
  // skipped like any other.
  bool skip_value();

  // --- containers ----------------------------------------------------------
  // Skips white space and returns the next byte, or -1 at the end.
  int peek();
  // Consumes one byte (after peek() returned it).
  void advance() { ++cur_; }
  // Takes a depth level (fails with "recursion limit exceeded") and starts
  // the element count of the array or object entered, bounded by the
  // element limit in force.
  bool enter();
  void leave() { ++depth_; }

  // Array elements, after "[" was consumed. Returns 1 when an element
  // follows, 0 at "]" (not consumed), -1 on error. `first` starts true.
  int next_element(bool& first);
  // After the last expected element: "]" closes, otherwise "trailing
  // comma" or "trailing characters".
  bool end_array();
  // Object entries, after "{" was consumed. Returns 1 with the decoded key
  // (valid until the next read), 0 at "}" (not consumed), -1 on error.
  bool object_colon();
  int next_key(bool& first, std::string_view& key);

  // --- errors --------------------------------------------------------------
  // The type-mismatch error for the value that starts here (the value is
  // read so that it can be described): "invalid type: X, expected E".
  bool fail_invalid_type(std::string_view expected);
  // Data errors at the current position.
  bool fail_data(std::string message);
  bool fail_invalid_value(const JsonNumber& n, std::string_view expected);
  bool fail_missing_field(std::string_view key);
  // Skips white space first, so the position is where the value would start.
  bool fail_duplicate_field(std::string_view key);
  bool fail_invalid_length(std::size_t count, std::string_view expected);
  // "eof while parsing a value" when the input ended before a value.
  bool fail_eof_value();

  const JsonReadError& error() const { return *error_; }
  bool failed() const { return error_.has_value(); }

  // --- path (body reader) --------------------------------------------------
  bool tracks_path() const { return track_path_; }
  // Pushes the key last returned by next_key.
  void push_last_key();
  void push_key_text(std::string_view key);
  void push_index(std::size_t index);
  void pop();

  // --- byte reader end -----------------------------------------------------
  // Only white space may follow: otherwise "trailing characters".
  bool finish();

  std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }

  // Error codes of the JSON text itself.
  enum class Code : std::uint8_t {
    eof_list,
    eof_object,
    eof_string,
    eof_value,
    expected_colon,
    expected_list_comma_or_end,
    expected_object_comma_or_end,
    expected_ident,
    expected_value,
    invalid_escape,
    invalid_number,
    number_out_of_range,
    invalid_unicode,
    control_character,
    key_must_be_string,
    lone_leading_surrogate,
    unexpected_end_of_hex_escape,
    trailing_comma,
    trailing_characters,
    recursion_limit,
  };
  // Fails at the current position (after the last consumed byte) or at the
  // peek position (the next byte included).
  bool fail_here(Code code);
  bool fail_peek(Code code);

 private:
  struct Step {
    std::size_t index;      // index step, or the key's offset (quote) in the input
    std::uint8_t is_key;
    std::uint8_t decoded;   // key held in step_keys_ (pushed from text)
  };

  bool fail_at(std::size_t offset, JsonErrorCategory category, std::string message);
  bool parse_ident(const char* rest);
  bool parse_number_after_sign(bool negative, const char* start, JsonNumber& out);
  // The grammar of a number after its sign: digits, fraction, exponent.
  // `int_end` is where the integer digits end; `is_float` tells whether a
  // fraction or an exponent followed.
  bool scan_number_after_sign(const char*& int_end, bool& is_float);
  // After the opening quote; decodes into `out` (or points `view` into the
  // input when the text holds no escape).
  bool parse_string_body(std::string_view& view);
  bool parse_escape();
  bool parse_hex4(std::uint16_t& out);
  bool skip_string_body();
  bool describe_value(std::string& desc);
  // After the element (or key) past the bound: counts the rest of the array
  // (object) and fails with the length error.
  bool fail_too_many(bool object);

  static constexpr int kMaxDepth = 128;
  struct Level {
    std::size_t count;
    std::size_t limit;
  };

  const char* begin_;
  const char* cur_;
  const char* end_;
  int depth_ = kMaxDepth;
  bool track_path_;
  std::size_t text_limit_ = kUnboundedText;
  std::size_t default_element_limit_ = kUnboundedElements;
  std::size_t element_limit_ = kUnboundedElements;
  Level levels_[kMaxDepth + 1] = {};
  DecodedMemory* decoded_memory_ = nullptr;
  std::size_t decoded_uncounted_ = 0;
  std::size_t last_key_offset_ = 0;
  std::vector<Step> path_;
  std::vector<std::string> step_keys_;
  std::string scratch_;
  std::optional<JsonReadError> error_;
};

}  // namespace kovra::json
