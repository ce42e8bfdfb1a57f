/*
 * Pins the binary frame layout to fixed hex strings and checks what the decoder refuses and in
 * which order. Known frames are encoded, compared and decoded back; damaged ones are made by
 * editing bytes of a good encoding or written by hand as hex. `decode_error` turns a success into
 * "(decoded)", so one comparison covers both outcomes.
 */
#include "network/tensor_wire.h"

#include <gtest/gtest.h>

#include "core/hex.h"

namespace kovra::network {
namespace tensor_wire_test {

// Meant for well-formed literals, as the result is unwrapped without a check.
std::vector<uint8_t> unhex(std::string_view h) { return hex_decode(h).value(); }

std::vector<uint8_t> encode(const TensorWireFrame& f) {
  auto r = encode_tensor_wire(f);
  EXPECT_TRUE(r.ok());
  return r.value();
}

std::string decode_error(const std::vector<uint8_t>& bytes) {
  auto r = decode_tensor_wire(bytes);
  return r.ok() ? "(decoded)" : r.error().message();
}

// Expected bytes computed independently with Python:
//   import struct
//   def frame(name, shape, payload, dtype):
//       return (b'KFB1' + bytes([dtype]) + struct.pack('<III', len(name), len(shape), len(payload))
//               + name + b''.join(struct.pack('<I', d) for d in shape) + payload)
//   frame(b'x', [2, 3], bytes([1, 2]), 1).hex()
//   frame(b"", [], b"", 0).hex()
//   frame('é1'.encode(), [0x01020304], bytes.fromhex('deadbeef'), 200).hex()
TEST(TensorWireTest, KnownFrames) {
  // In the second case the name is three bytes long, as the accented letter takes two, and dtype
  // 200 appears as c8. Its literal is split because a hex escape would otherwise swallow the digit
  // 1 that follows.
  struct Case {
    TensorWireFrame frame;
    std::string hex;
  } cases[] = {
      {{"x", {2, 3}, {1, 2}, 1}, "4b464231010100000002000000020000007802000000030000000102"},
      {{"\xc3\xa9" "1", {0x01020304}, {0xde, 0xad, 0xbe, 0xef}, 200},
       "4b464231c8030000000100000004000000c3a93104030201deadbeef"},
      {{"", {}, {}, 0}, "4b46423100000000000000000000000000"},
  };
  for (const auto& c : cases) {
    auto bytes = encode(c.frame);
    EXPECT_EQ(hex_encode(bytes), c.hex);
    auto back = decode_tensor_wire(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), c.frame);
  }
}

TEST(TensorWireTest, ChunkTextOfKnownFrame) {
  auto bytes = encode({"x", {2, 3}, {1, 2}, 1});
  // 17 header bytes, 1 for the name, 2 * 4 for the dimensions and 2 of payload.
  EXPECT_EQ(bytes.size(), 28u);
  std::string text = tensor_wire_chunk_text(bytes);
  EXPECT_EQ(text, "wire1:4b464231010100000002000000020000007802000000030000000102");
  auto back = decode_tensor_wire_chunk_text(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->name, "x");

  auto chunk = tensor_wire_chunk({"x", {2, 3}, {1, 2}, 1});
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(chunk.value(), (TensorChunkRef{0, 1, 28, std::nullopt, text}));

  // Upper-case digits after a correct prefix are accepted.
  std::string upper = "wire1:4B464231010100000002000000020000007802000000030000000102";
  EXPECT_TRUE(decode_tensor_wire_chunk_text(upper).ok());
}

TEST(TensorWireTest, ChunkTextThatIsNotAFrame) {
  const std::string hex = "4b464231010100000002000000020000007802000000030000000102";
  // In order: wrong prefix case, missing colon, an odd digit count, digits that are not hex, a
  // bare prefix without its colon, empty text, and valid hex for just 10 bytes, which is less than
  // a header.
  for (std::string bad : {"WIRE1:" + hex, "wire1" + hex, "wire1:" + hex + "0", "wire1:" + hex + "zz",
                          std::string("wire1"), std::string(""), "wire1:" + hex.substr(0, 20)}) {
    EXPECT_FALSE(decode_tensor_wire_chunk_text(bad).ok()) << bad;
  }
}

TEST(TensorWireTest, HeaderErrors) {
  // The magic is right but the input is one byte short of the 17-byte header.
  auto sixteen = unhex("4b464231000000000000000000000000");
  EXPECT_EQ(decode_error(sixteen), "invalid tensor wire header");
  EXPECT_EQ(decode_error({}), "invalid tensor wire header");
  EXPECT_EQ(decode_error(unhex("4b464232000000000000000000000000" "00")), "invalid tensor wire header");

  // All lengths zero: dtype comes from byte 4.
  auto r = decode_tensor_wire(unhex("4b4642317f000000000000000000000000"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dtype, 0x7f);
  EXPECT_TRUE(r->name.empty() && r->shape.empty() && r->payload.empty());
}

TEST(TensorWireTest, TruncationIsCheckedBeforeAllocation) {
  auto bytes = encode({"x", {2, 3}, {1, 2}, 1});
  // Offset 13 is the low byte of the payload length, which was 2.
  bytes[13] = 3;  // one payload byte more than present
  EXPECT_EQ(decode_error(bytes), "tensor wire payload truncated");

  // 4294967295 dimensions in a 17-byte input.
  auto huge = unhex("4b46423100" "00000000" "ffffffff" "00000000");
  EXPECT_EQ(decode_error(huge), "tensor wire payload truncated");
  auto all = unhex("4b46423100" "ffffffff" "ffffffff" "ffffffff");
  EXPECT_EQ(decode_error(all), "tensor wire payload truncated");
}

TEST(TensorWireTest, NameMustBeUtf8AndLengthCheckComesFirst) {
  auto bad = encode({"\xff", {}, {}, 0});
  EXPECT_EQ(decode_error(bad), "tensor wire invalid UTF-8 name");
  // An overlong zero, a surrogate, a code point just above U+10FFFF, and a three-byte sequence cut
  // after two.
  for (std::string name : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_EQ(decode_error(encode({name, {}, {}, 0})), "tensor wire invalid UTF-8 name");
  }
  EXPECT_EQ(decode_error(encode({"\xf0\x9f\x98\x80", {}, {}, 0})), "(decoded)");

  // The frame has two faults, a bad name and a missing payload byte; the length must be reported.
  auto both = encode({"\xff", {}, {9}, 0});
  both.pop_back();
  EXPECT_EQ(decode_error(both), "tensor wire payload truncated");
}

// Passing bare sizes tests the limit without allocating buffers of 4 GiB.
TEST(TensorWireTest, SizesBeyondTheHeaderAreRefused) {
  constexpr size_t k4g = size_t{1} << 32;
  EXPECT_TRUE(tensor_wire_fits(k4g - 1, k4g - 1, k4g - 1));
  EXPECT_FALSE(tensor_wire_fits(k4g, 0, 0));
  EXPECT_FALSE(tensor_wire_fits(0, k4g, 0));
  EXPECT_FALSE(tensor_wire_fits(0, 0, k4g));
}

TEST(TensorWireTest, TrailingBytesIgnoredAndEveryDtypeKept) {
  TensorWireFrame f{"t", {1}, {5}, 0};
  // The counter is an int because a uint8_t would wrap to 0 before reaching 256.
  for (int d = 0; d < 256; ++d) {
    f.dtype = static_cast<uint8_t>(d);
    auto bytes = encode(f);
    bytes.push_back(0xaa);
    bytes.push_back(0xbb);
    auto back = decode_tensor_wire(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), f);
  }
}

}  // namespace tensor_wire_test
}  // namespace kovra::network
