#pragma once

// What the tests of real node processes use to talk to them: one HTTP
// request to a node's control port, a text field of a JSON document, the
// ledger head as the node wrote it, and a bounded wait on a condition.
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "main/testing/node_process.h"

namespace kovra::daemon::testing {

// The text value of `key` in a JSON document written compact or pretty;
// empty when absent.
inline std::string json_string_field(const std::string& doc, const std::string& key) {
  std::string marker = "\"" + key + "\":\"";
  if (doc.find(marker) == std::string::npos) marker = "\"" + key + "\": \"";
  auto at = doc.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return doc.substr(at, doc.find('"', at) - at);
}

// One HTTP/1.1 request to 127.0.0.1:port; the status and body, or status 0
// when nothing answered.
inline std::pair<unsigned, std::string> http_request(uint16_t port, boost::beast::http::verb verb,
                                                     const std::string& target, const std::string& body = "") {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return {res.result_int(), res.body()};
  } catch (const std::exception&) {
    return {0, ""};
  }
}

// The ledger's height and chain hash as the node last wrote them.
inline std::string ledger_head_of(const NodeProcess& node) {
  std::string meta = slurp(node.data_dir() / "ledger.meta.json");
  auto height = meta.find("\"height\"");
  if (height == std::string::npos) return "";
  std::string h = meta.substr(height, meta.find(',', height) - height);
  return h + " " + json_string_field(meta, "tx_chain_hash");
}

// Polls done until it holds or the limit passes; its last answer.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace kovra::daemon::testing
