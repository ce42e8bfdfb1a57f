#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/int128.h"
#include "codec/cbor/reader.h"

// Value readers shared by the CBOR record codecs of the peer protocols.
namespace kovra::wire::cbor_fields {

// "missing field `name`" / "duplicate field `name`".
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);

// One map key: a text string, definite or chunked, valid UTF-8. Any other
// item fails with "invalid type: ..., expected field identifier".
Result<std::string> read_key(cbor::Reader& r);

// Opens the record's map (definite or indefinite); any other item fails
// with "invalid type: ..., expected struct <record>".
Result<cbor::Container> enter_record(cbor::Reader& r, std::string_view record);

// An unsigned integer whose argument takes at most four bytes (heads 0x00
// to 0x1A). The eight-byte form fails even for a small value.
Result<uint32_t> read_u32_narrow(cbor::Reader& r);

// An unsigned integer in any head form, or tag 2 (0xC2 or 0xD8 0x02) over
// a definite-length byte string of at most 16 bytes read big-endian
// (leading zeros allowed, empty is 0).
Result<u128> read_u128(cbor::Reader& r);

// Fills `slot` with `read()` on a field's first appearance. A second
// appearance fails with "duplicate field `name`" before its value is read,
// so a record cannot smuggle a second value past the first.
template <class T, class Read>
Status read_field_once(std::optional<T>& slot, std::string_view name, Read&& read) {
  if (slot) return duplicate_field(name);
  auto v = read();
  if (!v) return v.error();
  slot = std::move(*v);
  return ok_status();
}

}  // namespace kovra::wire::cbor_fields
