#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "codec/cbor/head.h"

namespace kovra::cbor {

// The nesting budget that request-response codecs start with.
inline constexpr uint32_t kDefaultNestingBudget = 256;

// An open array or map, as returned by Reader::enter_array/enter_map and
// advanced with Reader::next.
struct Container {
  std::optional<uint64_t> remaining;  // items (map: entries) left; none when indefinite
};

// Pulls CBOR items from the front of a byte slice, one call per item.
//
// Nesting budget: entering an array, a map or an indefinite-length string
// takes one level and leaving it gives the level back; entering with no
// level left fails with "recursion limit exceeded". Nothing here recurses,
// so the budget bounds memory, not the stack.
//
// Errors are texts ending in " at offset N" (N the byte offset from the
// start of the slice where the fault was noticed). After any error the
// reader's position is of no further use. Bytes after the last item read
// are never examined. `bytes` must outlive the reader.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes, uint32_t nesting_budget = kDefaultNestingBudget)
      : bytes_(bytes), budget_(nesting_budget) {}
  explicit Reader(std::string_view bytes, uint32_t nesting_budget = kDefaultNestingBudget)
      : Reader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
               nesting_budget) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  uint32_t nesting_budget() const { return budget_; }

  // The next item's head, without consuming it.
  Result<Head> peek_head() const;
  Result<MajorType> peek_type() const;
  // Reads the next head (initial byte plus argument bytes) and nothing more.
  // Reserved additional information (28..30) and an indefinite length on a
  // major type that has none (0, 1, 6) fail. The break byte is returned as a
  // head with is_break().
  Result<Head> read_head();

  // Scalars. Each checks the major type and fails with
  // "invalid type: <found>, expected <what>" otherwise.
  Result<uint64_t> read_uint();  // major type 0, any argument width
  Result<int64_t> read_int();    // major type 0 or 1 within int64
  Result<bool> read_bool();
  Status read_null();
  Result<double> read_float();  // half, single or double precision

  // A text string of definite length or in chunks (joined), which must be
  // valid UTF-8 as a whole. Chunks must be definite-length text strings.
  Result<std::string> read_text();
  // A byte string of definite length or in chunks (joined).
  Result<std::vector<uint8_t>> read_bytes();
  // The number of a tag head (major type 6); the tagged item follows.
  Result<uint64_t> read_tag();

  // Opens an array or map of definite or indefinite length; takes one level.
  Result<Container> enter_array();
  Result<Container> enter_map();
  // True when another item (map: another entry, key then value) follows.
  // False at the end of the container: its break byte, if any, is consumed
  // and its level given back. Must be called before each item and once
  // more at the end.
  Result<bool> next(Container& container);

  // Reads and discards one complete item, nested items included, within
  // the nesting budget.
  Status skip_value();

  // Level accounting for callers that nest decoding of their own (an
  // optional value that counts as a level, say). Every take_level that
  // succeeds must be paired with give_level.
  Status take_level();
  void give_level() { ++budget_; }

  // "<message> at offset <position>" as an error value.
  Error fail(std::string_view message) const;
  Error fail_at(size_t offset, std::string_view message) const;
  // "invalid type: <describe(found)>, expected <expected> at offset <..>",
  // where the offset is that of the found item's head.
  Error type_error(const Head& found, size_t head_offset, std::string_view expected) const;

 private:
  Result<Head> decode_head(size_t at, size_t* end) const;
  Result<Container> enter(MajorType major, std::string_view expected);
  // Reads a string of the given major type into out.
  Status read_string(MajorType major, std::string_view expected, std::string* out);

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  uint32_t budget_;
};

}  // namespace kovra::cbor
