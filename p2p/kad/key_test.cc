/*
 * Checks the hash against a known SHA-256 digest, and bucket numbers and distance order on
 * hand-built points.
 */
#include "p2p/kad/key.h"

#include <gtest/gtest.h>

#include "core/hex.h"

namespace kovra::p2p::kad {
namespace key_test {

// Bytes not listed stay zero, so point({}) is the all-zero point.
Key point(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
  std::array<std::uint8_t, 32> h{};
  for (auto [i, v] : bytes) h[i] = v;
  return Key::from_hash(h);
}

TEST(Key, HashesRawKeysWithSha256) {
  EXPECT_EQ(kovra::hex_encode(std::span<const std::uint8_t>(Key::from_bytes(as_bytes("abc")).hash())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Key, BucketIndexIsTheHighestDifferingBit) {
  // XOR with zero changes nothing, so each case spells out its own distance. 0x80 in byte 31 has
  // 248 leading zero bits, hence bucket 7.
  const Key zero = point({});
  struct Case {
    Key other;
    std::optional<std::size_t> bucket;
  } cases[] = {
      {point({}), std::nullopt},
      {point({{31, 0x01}}), 0},
      {point({{31, 0x80}}), 7},
      {point({{30, 0x01}}), 8},
      {point({{0, 0x01}, {31, 0xff}}), 248},
      {point({{0, 0x80}}), 255},
  };
  for (const auto& c : cases) EXPECT_EQ(zero.distance(c.other).bucket_index(), c.bucket);
}

TEST(Key, DistancesCompareAsBigEndianNumbers) {
  const Key zero = point({});
  // 0xff sits one byte below 0x01 in both pairs, so comparing from the wrong end would fail.
  EXPECT_LT(zero.distance(point({{31, 0xff}})), zero.distance(point({{30, 0x01}})));
  EXPECT_LT(zero.distance(point({{1, 0xff}})), zero.distance(point({{0, 0x01}})));
  // XOR is symmetric.
  const Key a = Key::from_bytes(as_bytes("a")), b = Key::from_bytes(as_bytes("b"));
  EXPECT_EQ(a.distance(b), b.distance(a));
}

}  // namespace key_test
}  // namespace kovra::p2p::kad
