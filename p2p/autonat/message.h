#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"

namespace kovra::p2p::autonat {

inline constexpr std::string_view kProtocolId = "/libp2p/autonat/1.0.0";

enum class ResponseStatus {
  kOk = 0,
  kDialError = 100,
  kDialRefused = 101,
  kBadRequest = 200,
  kInternalError = 300,
};

// "OK", "E_DIAL_ERROR", ...
std::string_view to_string(ResponseStatus s);

// A client asks to be dialled at addrs. Addresses that do not parse are
// dropped on decoding; the server judges the rest.
struct DialRequest {
  PeerId peer;
  std::vector<Multiaddr> addrs;
};

struct DialResponse {
  ResponseStatus status = ResponseStatus::kInternalError;
  std::string text;
  // The address the server reached (OK), when it says.
  std::optional<Multiaddr> addr;
};

// The protobuf bodies, without the length prefix the stream adds.
Bytes encode(const DialRequest& request);
Bytes encode(const DialResponse& response);
// Errors: bytes that do not parse, a message of the other type, a dial
// without a valid peer id, a response without a known status.
Result<DialRequest> decode_request(ByteView body);
Result<DialResponse> decode_response(ByteView body);

}  // namespace kovra::p2p::autonat
