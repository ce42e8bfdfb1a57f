#include "p2p/transport/tcp/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace kovra::p2p::tcp {
namespace transport_test {

using asio::ip::tcp;

tcp::endpoint ep(const std::string& ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

TEST(PortReuse, PicksAListenerThatCanReachTheRemote) {
  const struct {
    std::vector<tcp::endpoint> listens;
    tcp::endpoint remote;
    std::optional<tcp::endpoint> local;
  } cases[] = {
      // The unspecified address reaches anything of its family.
      {{ep("0.0.0.0", 4001)}, ep("11.77.0.10", 4010), ep("0.0.0.0", 4001)},
      {{ep("0.0.0.0", 4001)}, ep("127.0.0.1", 4010), ep("0.0.0.0", 4001)},
      // Loopback reaches only loopback, a concrete address only the rest.
      {{ep("127.0.0.1", 4001), ep("10.0.0.2", 4002)}, ep("11.77.0.10", 4010), ep("10.0.0.2", 4002)},
      {{ep("10.0.0.2", 4002), ep("127.0.0.1", 4001)}, ep("127.0.0.1", 4010), ep("127.0.0.1", 4001)},
      {{ep("127.0.0.1", 4001)}, ep("11.77.0.10", 4010), std::nullopt},
      // Families never mix.
      {{ep("::", 4001)}, ep("11.77.0.10", 4010), std::nullopt},
      {{ep("0.0.0.0", 4001), ep("::", 4002)}, ep("2001:db8::1", 4010), ep("::", 4002)},
      // A listener on port 0 has no port to share.
      {{ep("0.0.0.0", 0)}, ep("11.77.0.10", 4010), std::nullopt},
      {{}, ep("11.77.0.10", 4010), std::nullopt},
  };
  for (const auto& c : cases) {
    PortReuse reuse;
    for (const auto& l : c.listens) reuse.add(l);
    EXPECT_EQ(reuse.local_for(c.remote), c.local) << c.remote;
  }
}

// Two listeners on loopback: "ours", whose port our dials leave from, and
// the remote's.
class PortReuseDial : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = bind_listener(io_.get_executor(), loopback(0), {});
    auto r = bind_listener(io_.get_executor(), loopback(0), {});
    ASSERT_TRUE(o.ok() && r.ok());
    ours_.emplace(std::move(o).value());
    remote_.emplace(std::move(r).value());
    reuse_.add(ours_->local_endpoint());
  }

  static TcpTarget loopback(std::uint16_t port) { return TcpTarget{"127.0.0.1", false, TcpTarget::Family::kV4, port}; }

  Result<tcp::socket> dial(std::uint16_t port, const PortReuse* reuse) {
    std::optional<Result<tcp::socket>> out;
    io_.restart();
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      out.emplace(co_await connect(io_.get_executor(), loopback(port), {}, reuse));
    }, asio::detached);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!out && std::chrono::steady_clock::now() < until) io_.run_for(std::chrono::milliseconds(10));
    if (!out) return Error("dial did not finish");
    return std::move(*out);
  }

  std::uint16_t our_port() const { return ours_->local_endpoint().port(); }
  std::uint16_t remote_port() const { return remote_->local_endpoint().port(); }

  asio::io_context io_;
  std::optional<tcp::acceptor> ours_, remote_;
  PortReuse reuse_;
};

TEST_F(PortReuseDial, LeavesFromTheListenPortAndFallsBackWhenItIsTaken) {
  auto first = dial(remote_port(), &reuse_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->local_endpoint().port(), our_port());
  tcp::socket first_in = remote_->accept();
  EXPECT_EQ(first_in.remote_endpoint().port(), our_port());

  // The same two endpoints cannot carry a second connection: it leaves
  // from an ephemeral port, and both work.
  auto second = dial(remote_port(), &reuse_);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_NE(second->local_endpoint().port(), our_port());
  tcp::socket second_in = remote_->accept();
  EXPECT_EQ(second_in.remote_endpoint(), second->local_endpoint());
  const std::string hello = "hello";
  asio::write(*first, asio::buffer(hello));
  asio::write(*second, asio::buffer(hello));
  std::string got(hello.size(), '\0');
  asio::read(first_in, asio::buffer(got));
  EXPECT_EQ(got, hello);
  asio::read(second_in, asio::buffer(got));
  EXPECT_EQ(got, hello);

  // Our listener, which shares its port with the first dial, still takes
  // connections; so does the remote's for a redial once the first is gone.
  auto to_us = dial(our_port(), nullptr);
  ASSERT_TRUE(to_us.ok()) << to_us.error().message();
  tcp::socket accepted = ours_->accept();
  EXPECT_EQ(accepted.remote_endpoint(), to_us->local_endpoint());
  first->close();
  first_in.close();
  auto again = dial(remote_port(), &reuse_);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(remote_->accept().remote_endpoint(), again->local_endpoint());
}

TEST_F(PortReuseDial, AListenedPortIsStillRefusedToASecondListener) {
  for (const std::string host : {"127.0.0.1", "0.0.0.0"}) {
    auto second = bind_listener(io_.get_executor(), TcpTarget{host, false, TcpTarget::Family::kV4, our_port()}, {});
    ASSERT_FALSE(second.ok()) << host;
    EXPECT_NE(second.error().message().find("Address already in use"), std::string::npos) << second.error().message();
  }
  // A dial bound beside the listener does not count as one.
  auto dialled = dial(remote_port(), &reuse_);
  ASSERT_TRUE(dialled.ok());
  const std::uint16_t port = our_port();
  ours_.reset();
  auto after = bind_listener(io_.get_executor(), loopback(port), {});
  EXPECT_TRUE(after.ok()) << after.error().message();
}

}  // namespace transport_test
}  // namespace kovra::p2p::tcp
