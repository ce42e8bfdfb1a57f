#pragma once

#include <functional>
#include <string>
#include <vector>

#include "p2p/core/async_stream.h"

namespace kovra::p2p::multistream {

// Runs a dialer negotiation over s and returns the protocol agreed on.
// Bytes read past the negotiation are put back into s.
asio::awaitable<Result<std::string>> negotiate_outbound(AsyncStream& s, std::vector<std::string> protocols);

// Runs a listener negotiation over s.
asio::awaitable<Result<std::string>> negotiate_inbound(AsyncStream& s,
                                                       std::function<bool(const std::string&)> supports);

}  // namespace kovra::p2p::multistream
