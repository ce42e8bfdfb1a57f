#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace kovra::runtime {

// Header fields of one request the node's HTTP servers take. Browsers and
// HTTP clients send a few dozen at most; a head of thousands of tiny fields
// costs the parser far more than its bytes (below), so one with more is
// refused as an oversized head is (431).
inline constexpr std::size_t kMaxHeaderFields = 128;

// What the parser's field container holds for one field beyond the field's
// own name and value: its node (list and tree links, offsets) and the heap
// block around it. Measured with glibc: a field "a:" with an empty value
// takes an 80-byte block, one with a 40-byte value 112.
inline constexpr std::size_t kHeaderFieldOverhead = 80;

// A request parser that refuses a head of more than `max_fields` fields
// (header_limit, the error of an oversized head) and knows what its fields
// hold in memory. Fields are only made once the whole head has arrived, so
// until then the head's bytes sit in the caller's read buffer alone.
template <class Body>
class BoundedRequestParser : public boost::beast::http::request_parser<Body> {
 public:
  explicit BoundedRequestParser(std::size_t max_fields = kMaxHeaderFields) : max_fields_(max_fields) {}

  std::size_t field_count() const { return fields_; }
  // Bytes the parsed head holds: every field's block, its name and value,
  // plus `head_bytes`, the length of the head as read (which covers the
  // request line the message keeps).
  std::size_t held_bytes(std::size_t head_bytes) const { return head_bytes + fields_ * kHeaderFieldOverhead; }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (fields_ >= max_fields_) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    ++fields_;
    this->get().insert(name, name_string, value);
  }

  std::size_t max_fields_;
  std::size_t fields_ = 0;
};

}  // namespace kovra::runtime
