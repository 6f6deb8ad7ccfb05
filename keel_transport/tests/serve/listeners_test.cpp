/*
 * Checks, without serving a connection, how settings become socket tuning, how connection caps
 * shrink to a descriptor limit, and what a bind leaves behind. The first two tests compare plain
 * return values; the last binds a real loopback socket and drives its accept task on the test's
 * own thread.
 */
#include "keel/transport/listeners.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace listeners = keel::transport::listeners;

namespace {

TEST(Listeners, TuningComesFromTheTransportSettings) {
  keel::core::Settings s;
  auto t = listeners::tuning_from(s);
  EXPECT_FALSE(t.send_buffer.has_value());
  EXPECT_EQ(t.keep_alive, std::chrono::seconds(30));
  EXPECT_EQ(t.backlog, 1024u);
  EXPECT_TRUE(t.no_delay);

  s.transport.tcp_send_buffer_kib = 512;
  s.transport.tcp_nodelay = false;
  t = listeners::tuning_from(s);
  // The setting is in KiB and the tuning in bytes: 512 * 1024 = 524288.
  EXPECT_EQ(t.send_buffer, 524'288u);
  EXPECT_FALSE(t.no_delay);
}

TEST(Listeners, ConnectionCapsLeaveRoomInTheDescriptorLimit) {
  struct Case {
    std::uint64_t limit;
    std::size_t total;
    std::size_t per_peer;
  };
  // Unlimited, a raised limit, the desktop's default, hardly any.
  for (const Case& c : {Case{UINT64_MAX, 8192, 4096}, Case{1 << 20, 8192, 4096},
                        Case{1024, 384, 384}, Case{8448, 4096, 4096}, Case{100, 1, 1}}) {
    // The rows agree with (limit - 256) / 2, held between 1 and the default caps: 1024 gives 384,
    // 8448 gives 4096, and 100 still leaves one connection.
    const auto caps = listeners::fit_to_descriptors(listeners::ConnectionCaps{}, c.limit);
    EXPECT_EQ(caps.total, c.total) << c.limit;
    EXPECT_EQ(caps.per_peer, c.per_peer) << c.limit;
  }
  // One loopback client may hold thousands of connections by default.
  EXPECT_GE(listeners::ConnectionCaps{}.per_peer, 2048u);
}

TEST(Listeners, BindingIgnoresBrokenPipeSignals) {
  boost::asio::io_context io;
  keel::core::WatchSender<std::shared_ptr<const keel::core::Settings>> tx(
      std::make_shared<const keel::core::Settings>());
  listeners::Binder binder{
      nullptr,          tx.subscribe(),           nullptr,
      nullptr,          std::chrono::seconds(30), std::chrono::milliseconds(1500),
      io.get_executor()};
  binder.pre_bind_check = [](const keel::core::Settings&) -> std::optional<std::string> {
    return std::nullopt;
  };
  keel::core::Settings s;
  s.network.port = 0;
  auto bound = binder.bind_tcp(s);
  ASSERT_TRUE(bound.has_value()) << bound.error();
  struct sigaction sa {};
  // A null new action only reads the disposition, which is process-wide.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
  EXPECT_EQ(bound->address.address().to_string(), "127.0.0.1");
  // Stop comes before run: with no other thread on the context, run() would otherwise block on the
  // pending accept.
  bound->stop.stop();
  io.run();
  EXPECT_TRUE(bound->task.ended());
  EXPECT_TRUE(bound->released->is_stopped());
}

}  // namespace
