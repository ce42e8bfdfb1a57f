#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "p2p/core/bytes.h"

namespace kovra::p2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
// Protocol ids are short; anything longer is a broken or hostile peer.
inline constexpr std::size_t kMaxMessageSize = 1024;

// One message on the wire: <varint length><text>"\n", the length counting
// the line feed.
Bytes encode_message(std::string_view text);

// Reads messages out of a byte stream that arrives in pieces.
class MessageReader {
 public:
  // Appends received bytes.
  void feed(ByteView data) { append(buffer_, data); }

  // The next whole message without its line feed; nullopt while more
  // bytes are needed; an error for a malformed or oversized message.
  Result<std::optional<std::string>> next();

  // Bytes received after the last message returned; they belong to the
  // protocol that was negotiated.
  Bytes take_rest();

 private:
  Bytes buffer_;
  std::size_t pos_ = 0;
};

}  // namespace kovra::p2p::multistream
