#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "p2p/core/async_stream.h"

namespace kovra::p2p::ws {

// Opens the client side of a plain WebSocket (binary messages) over a
// connected socket. host goes into the Host header.
asio::awaitable<Result<std::unique_ptr<AsyncStream>>> client_handshake(asio::ip::tcp::socket socket,
                                                                       std::string host,
                                                                       std::size_t max_message);

// Accepts the server side of a WebSocket over a socket a listener took.
asio::awaitable<Result<std::unique_ptr<AsyncStream>>> server_accept(asio::ip::tcp::socket socket,
                                                                    std::size_t max_message);

}  // namespace kovra::p2p::ws
