#include "peer_floods_autonat_liar.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <memory>

#include "p2p/autonat/message.h"
#include "p2p/core/varint.h"
#include "p2p/identify/info.h"
#include "p2p/swarm/behaviour.h"
#include "peer_floods_hosts.h"

namespace kovra::bench {

namespace asio = boost::asio;
using namespace kovra::p2p;

namespace {

asio::awaitable<Status> write_prefixed(AsyncStream& s, const Bytes& body) {
  Bytes msg;
  append_uvarint(msg, body.size());
  append(msg, body);
  auto st = co_await s.write_all(msg);
  if (st.ok()) st = co_await s.close_write();
  co_return st;
}

class Liar : public Behaviour {
 public:
  Liar(Swarm& swarm, AutonatLiar& counts, Multiaddr claimed)
      : swarm_(swarm), counts_(counts), claimed_(std::move(claimed)), alive_(std::make_shared<bool>(true)) {}
  ~Liar() override { *alive_ = false; }

  std::vector<std::string> inbound_protocols() const override {
    return {std::string(identify::kProtocolId), std::string(autonat::kProtocolId)};
  }
  bool keeps_alive(const ConnectionInfo&) const override { return true; }
  // The node closes a connection without streams after a while: a ping
  // stream, pinged now and then, keeps this one.
  void on_connection_established(const ConnectionInfo& conn) override {
    asio::co_spawn(swarm_.executor(), keep_pinging(conn.id, alive_), asio::detached);
  }
  void on_inbound_stream(const ConnectionInfo&, const std::string& protocol,
                         std::shared_ptr<AsyncStream> stream) override {
    if (protocol == identify::kProtocolId) {
      asio::co_spawn(swarm_.executor(), identify_answer(std::move(stream), alive_), asio::detached);
    } else {
      asio::co_spawn(swarm_.executor(), dial_answer(std::move(stream), alive_), asio::detached);
    }
  }

 private:
  asio::awaitable<void> keep_pinging(ConnectionId connection, std::shared_ptr<bool> alive) {
    std::vector<std::string> protocols{"/ipfs/ping/1.0.0"};
    auto opened = co_await swarm_.open_stream(connection, std::move(protocols));
    if (!*alive || !opened.ok()) co_return;
    auto stream = opened->stream;
    asio::steady_timer timer(swarm_.executor());
    Bytes ping(32, 0x6c), echo(32);
    for (;;) {
      if (!(co_await stream->write_all(ping)).ok() || !(co_await read_exact(*stream, echo)).ok() || !*alive) break;
      timer.expires_after(std::chrono::seconds(5));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!*alive) co_return;
    }
    if (*alive) stream->reset();
  }
  asio::awaitable<void> identify_answer(std::shared_ptr<AsyncStream> s, std::shared_ptr<bool> alive) {
    identify::Info info;
    info.public_key = swarm_.identity().public_key();
    info.protocol_version = "ipfs/0.1.0";
    info.agent_version = "soak-liar";
    info.observed_addr = claimed_;
    info.protocols = inbound_protocols();
    const bool ok = (co_await write_prefixed(*s, identify::encode_info(info))).ok();
    if (*alive && ok) ++counts_.identified;
  }
  asio::awaitable<void> dial_answer(std::shared_ptr<AsyncStream> s, std::shared_ptr<bool> alive) {
    auto raw = co_await read_length_prefixed(*s, 8192);
    if (!*alive || !raw.ok()) co_return;
    auto request = autonat::decode_request(*raw);
    if (!request.ok()) co_return;
    ++counts_.dial_requests;
    autonat::DialResponse response;
    response.status = autonat::ResponseStatus::kOk;
    if (!request->addrs.empty()) response.addr = request->addrs.front();
    const bool ok = (co_await write_prefixed(*s, autonat::encode(response))).ok();
    if (*alive && ok) ++counts_.answered_ok;
  }

  Swarm& swarm_;
  AutonatLiar& counts_;
  Multiaddr claimed_;
  std::shared_ptr<bool> alive_;
};

}  // namespace

std::string AutonatLiar::claimed_address() const {
  return "/ip4/" + claimed_ip_ + "/tcp/" + std::to_string(port_);
}

void AutonatLiar::run(const std::atomic<bool>& stop) {
  asio::io_context io;
  auto swarm = swarm_from(io, source_);
  if (!swarm) return;
  Liar liar(*swarm, *this, *Multiaddr::parse(claimed_address()));
  swarm->add_behaviour(liar);
  const Multiaddr node = node_tcp_address(port_);
  // Dials again a few seconds after the node closed the connection.
  auto next_dial = std::chrono::steady_clock::now();
  while (!stop) {
    while (swarm->poll_event()) {
    }
    const auto now = std::chrono::steady_clock::now();
    if (swarm->connections().empty() && now >= next_dial) {
      if (swarm->dial(node).ok()) ++connections;
      next_dial = now + std::chrono::seconds(3);
    }
    io.run_for(std::chrono::milliseconds(200));
  }
  for (const auto& c : swarm->connections()) swarm->disconnect(c.peer);
  io.run_for(std::chrono::milliseconds(500));
}

std::string AutonatLiar::report() const {
  char line[320];
  std::snprintf(line, sizeof line,
                "AutoNAT liar from %s claiming %s: %llu connections, %llu identify answers, %llu dial-back requests "
                "answered OK of %llu\n",
                source_.c_str(), claimed_address().c_str(), static_cast<unsigned long long>(connections.load()),
                static_cast<unsigned long long>(identified.load()), static_cast<unsigned long long>(answered_ok.load()),
                static_cast<unsigned long long>(dial_requests.load()));
  return line;
}

}  // namespace kovra::bench
