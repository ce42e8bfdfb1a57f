#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "p2p/core/bytes.h"

namespace kovra::p2p {

// Base58 with the Bitcoin alphabet, as peer ids are written.
std::string base58_encode(ByteView data);
Result<Bytes> base58_decode(std::string_view text);

// RFC 4648 base32, lower case, no padding.
std::string base32_encode(ByteView data);
Result<Bytes> base32_decode(std::string_view text);

// RFC 4648 base64 with the URL alphabet, no padding.
std::string base64url_encode(ByteView data);

// Multibase text: one prefix character naming the base, then the digits.
// Decoding understands 'z' (base58btc), 'b' / 'B' (base32), 'u' (base64url),
// 'm' (base64) and 'f' (hex); anything else is an error.
enum class Multibase { kBase58btc, kBase32, kBase64url };
std::string multibase_encode(Multibase base, ByteView data);
Result<Bytes> multibase_decode(std::string_view text);

}  // namespace kovra::p2p
