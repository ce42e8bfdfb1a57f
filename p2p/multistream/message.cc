/*
 * Turns text into length-prefixed messages and cuts them back out of a growing buffer. Parsing
 * starts at pos_, which moves only past whole, valid messages, so an unfinished one is retried
 * from its length prefix.
 */
#include "p2p/multistream/message.h"

#include "p2p/core/varint.h"

namespace kovra::p2p::multistream {

Bytes encode_message(std::string_view text) {
  Bytes out;
  // "na" becomes 3, 'n', 'a', '\n'.
  append_uvarint(out, text.size() + 1);
  append(out, as_bytes(text));
  out.push_back('\n');
  return out;
}

Result<std::optional<std::string>> MessageReader::next() {
  ByteView rest = ByteView(buffer_).subspan(pos_);
  const VarintRead len = read_uvarint(rest, 2);
  if (len.status == VarintStatus::kIncomplete) return std::optional<std::string>();
  if (len.status == VarintStatus::kInvalid || len.value > kMaxMessageSize) {
    return Error("multistream message too long");
  }
  if (len.value == 0) return Error("empty multistream message");
  // pos_ stays put here, so the next call reads the same prefix again.
  if (rest.size() < len.length + len.value) return std::optional<std::string>();
  const ByteView body = rest.subspan(len.length, static_cast<std::size_t>(len.value));
  if (body.back() != '\n') return Error("multistream message does not end in a line feed");
  pos_ += len.length + static_cast<std::size_t>(len.value);
  return std::optional<std::string>(to_string(body.first(body.size() - 1)));
}

// Also resets the reader, so a second call returns nothing.
Bytes MessageReader::take_rest() {
  Bytes rest(buffer_.begin() + static_cast<std::ptrdiff_t>(pos_), buffer_.end());
  buffer_.clear();
  pos_ = 0;
  return rest;
}

}  // namespace kovra::p2p::multistream
