/*
 * Reads the keys, record maps and integers that the CBOR record decoders share, and builds their
 * field errors. The readers look at an item's head first and note its position beforehand, so a
 * type error can point at the start of the item.
 */
#include "wire/cbor/records/field_codec.h"

namespace kovra::wire::cbor_fields {

using cbor::Head;
using cbor::MajorType;

Error missing_field(std::string_view name) { return Error("missing field `" + std::string(name) + "`"); }
Error duplicate_field(std::string_view name) { return Error("duplicate field `" + std::string(name) + "`"); }

Result<std::string> read_key(cbor::Reader& r) {
  const size_t at = r.position();
  // Peeking leaves the head in place, since read_text has to read it again to learn the length.
  auto h = r.peek_head();
  if (!h) return h.error();
  if (h->major != MajorType::kText) return r.type_error(*h, at, "field identifier");
  return r.read_text();
}

Result<cbor::Container> enter_record(cbor::Reader& r, std::string_view record) {
  const size_t at = r.position();
  auto h = r.peek_head();
  if (!h) return h.error();
  if (h->major != MajorType::kMap) return r.type_error(*h, at, "struct " + std::string(record));
  return r.enter_map();
}

Result<uint32_t> read_u32_narrow(cbor::Reader& r) {
  const size_t at = r.position();
  auto h = r.read_head();
  if (!h) return h.error();
  if (h->major != MajorType::kUnsigned) return r.type_error(*h, at, "u32");
  if (h->argument_size > 4) return r.fail_at(at, "invalid value: 64-bit integer, expected u32");
  return static_cast<uint32_t>(h->argument);
}

Result<u128> read_u128(cbor::Reader& r) {
  const size_t at = r.position();
  auto h = r.read_head();
  if (!h) return h.error();
  if (h->major == MajorType::kUnsigned) return static_cast<u128>(h->argument);
  // Tag 2 is accepted in its one- and two-byte head forms only.
  const bool bignum_tag = h->major == MajorType::kTag && h->argument == 2 && h->argument_size <= 1;
  if (!bignum_tag) return r.type_error(*h, at, "u128");
  const size_t bytes_at = r.position();
  auto b = r.peek_head();
  if (!b) return b.error();
  if (b->major != MajorType::kBytes || b->indefinite()) return r.type_error(*b, bytes_at, "a bignum byte string");
  // The limit counts leading zeros too, so 17 bytes fail even if the first is zero. It also keeps
  // the shifts below from pushing bits out of the 128.
  if (b->argument > 16) return r.fail_at(bytes_at, "invalid value: bignum of more than 16 bytes, expected u128");
  auto bytes = r.read_bytes();
  if (!bytes) return bytes.error();
  u128 value = 0;
  // The bytes 01 00 give 1, then 1 * 256 + 0 = 256. An empty string leaves 0.
  for (uint8_t byte : *bytes) value = (value << 8) | byte;
  return value;
}

}  // namespace kovra::wire::cbor_fields
