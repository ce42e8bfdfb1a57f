/*
 * Converts bytes to and from base58, base32, base64 and hex text, with or without a multibase
 * prefix. Bases whose digit holds a whole number of bits share encode_bits and decode_bits, which
 * stream bits through a small buffer. Base58 has no such alignment, so it treats the input as one
 * big number and does long arithmetic on it. Decoders look digits up in tables made by reverse(),
 * each built once on first use, and the multibase functions only pick a codec by prefix.
 */
#include "p2p/core/multibase.h"

#include <algorithm>
#include <array>

namespace kovra::p2p {
namespace {

constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse lookup table: digit value of each character, or -1.
std::array<int, 256> reverse(std::string_view alphabet, bool fold_case = false) {
  std::array<int, 256> table;
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // Through unsigned char, since a plain char may be negative and would index outside the table.
    const auto c = static_cast<unsigned char>(alphabet[i]);
    table[c] = static_cast<int>(i);
    // Folding suits only alphabets with letters of one case. In base58 and base64 'a' and 'A' are
    // different digits, and folding would overwrite one with the other.
    if (fold_case && c >= 'a' && c <= 'z') table[c - 'a' + 'A'] = static_cast<int>(i);
  }
  return table;
}

// Emits a digit whenever enough bits are held, and fills the last one with zero bits on the right.
// With 5 bits, 0x66 gives 0x66 >> 3 = 12, 'm'; the 3 bits left, shifted by 2, give 24, 'y'. Bits
// already emitted stay in buffer until the mask or the shift drops them.
std::string encode_bits(ByteView data, std::string_view alphabet, int bits) {
  std::string out;
  std::uint32_t buffer = 0;
  int held = 0;
  for (std::uint8_t b : data) {
    buffer = (buffer << 8) | b;
    held += 8;
    while (held >= bits) {
      held -= bits;
      out.push_back(alphabet[(buffer >> held) & ((1u << bits) - 1)]);
    }
  }
  if (held > 0) out.push_back(alphabet[(buffer << (bits - held)) & ((1u << bits) - 1)]);
  return out;
}

// The inverse of encode_bits: "my" gives 12 * 32 + 24 = 408 in 10 bits, and 408 >> 2 is 0x66. The
// fewer than eight bits left at the end make no byte. name serves only the error text.
Result<Bytes> decode_bits(std::string_view text, const std::array<int, 256>& table, int bits,
                          const char* name) {
  Bytes out;
  std::uint32_t buffer = 0;
  int held = 0;
  for (char ch : text) {
    if (ch == '=') break;
    const int v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return Error(std::string("invalid ") + name + " character");
    buffer = (buffer << bits) | static_cast<std::uint32_t>(v);
    held += bits;
    // One test is enough: at most 7 bits are held before a digit adds up to 6, so a digit never
    // completes two bytes.
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> held));
    }
  }
  return out;
}

}  // namespace

std::string base58_encode(ByteView data) {
  const std::size_t zeros =
      static_cast<std::size_t>(std::find_if(data.begin(), data.end(), [](auto b) { return b != 0; }) -
                               data.begin());
  // Digits in base 58, most significant last while we build them.
  std::vector<std::uint8_t> digits;
  // A byte takes log(256) / log(58), about 1.37, base58 digits, so this reserves enough for the
  // whole result.
  digits.reserve(data.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < data.size(); ++i) {
    std::uint32_t carry = data[i];
    // Multiplies the number so far by 256 and adds the new byte. For 01 00 the digits go from [1]
    // to [24, 4], as 256 = 4 * 58 + 24, which is written "5R". Each byte walks all digits, so the
    // time grows with the square of the length.
    for (auto& d : digits) {
      carry += static_cast<std::uint32_t>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  // Leading zero bytes do not change the number, so each is written as a '1' to keep the length
  // recoverable.
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58Alphabet[*it]);
  return out;
}

Result<Bytes> base58_decode(std::string_view text) {
  static const auto table = reverse(kBase58Alphabet);
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  std::vector<std::uint8_t> bytes;  // little-endian while we build them
  bytes.reserve(text.size() * 733 / 1000 + 1);
  for (std::size_t i = zeros; i < text.size(); ++i) {
    const int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return Error("invalid base58 character");
    std::uint32_t carry = static_cast<std::uint32_t>(v);
    // The same step with the bases exchanged: multiply by 58, add the digit, carry in bytes. "5R"
    // gives 4 * 58 + 24 = 256, stored as [0, 1] and reversed below.
    for (auto& b : bytes) {
      carry += static_cast<std::uint32_t>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::string base32_encode(ByteView data) { return encode_bits(data, kBase32Alphabet, 5); }

Result<Bytes> base32_decode(std::string_view text) {
  static const auto table = reverse(kBase32Alphabet, true);
  return decode_bits(text, table, 5, "base32");
}

std::string base64url_encode(ByteView data) { return encode_bits(data, kBase64UrlAlphabet, 6); }

std::string multibase_encode(Multibase base, ByteView data) {
  switch (base) {
    case Multibase::kBase58btc: return "z" + base58_encode(data);
    case Multibase::kBase32: return "b" + base32_encode(data);
    case Multibase::kBase64url: return "u" + base64url_encode(data);
  }
  return {};
}

Result<Bytes> multibase_decode(std::string_view text) {
  if (text.empty()) return Error("empty multibase text");
  // May be empty: a supported prefix alone decodes to no bytes.
  const std::string_view digits = text.substr(1);
  switch (text[0]) {
    case 'z': return base58_decode(digits);
    case 'b':
    case 'B': return base32_decode(digits);
    case 'u': {
      static const auto table = reverse(kBase64UrlAlphabet);
      return decode_bits(digits, table, 6, "base64url");
    }
    case 'm': {
      static const auto table = reverse(kBase64Alphabet);
      return decode_bits(digits, table, 6, "base64");
    }
    case 'f':
    case 'F': {
      static const auto table = reverse("0123456789abcdef", true);
      // An odd digit would leave four bits that decode_bits drops without an error, so the length
      // is checked first.
      if (digits.size() % 2 != 0) return Error("odd hex length");
      return decode_bits(digits, table, 4, "hex");
    }
    default: return Error("unsupported multibase prefix");
  }
}

}  // namespace kovra::p2p
