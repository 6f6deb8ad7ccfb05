#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <optional>

#include "keel/core/testing/waiting.hpp"
#include "keel/transport/tcp.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using keel::transport::tcp::TcpTuning;
namespace ktcp = keel::transport::tcp;

namespace {

const tcp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

int get_int(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

int open_fd_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// An accepted pair over loopback: the server side comes from ktcp::accept.
struct Pair {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket client{io};
  std::optional<tcp::socket> server;
  tcp::endpoint peer;

  static asio::awaitable<void> accept_into(tcp::acceptor& acc, std::optional<tcp::socket>& out,
                                           tcp::endpoint& peer) {
    auto r = co_await ktcp::accept(acc, acc.get_executor());
    if (!r) co_return;
    out.emplace(std::move(r->socket));
    peer = r->peer;
  }

  explicit Pair(const TcpTuning& tuning = {}, std::uint16_t port = 0) {
    acceptor = std::move(*ktcp::bind_tcp(
        io.get_executor(), tcp::endpoint(kLoopback.address(), port), tuning));
    client.connect(acceptor.local_endpoint());
    asio::co_spawn(io, accept_into(acceptor, server, peer), asio::detached);
    io.run();
    EXPECT_TRUE(server.has_value());
    EXPECT_EQ(peer, client.local_endpoint());
  }
};

TEST(TcpBind, ListenerIsNonBlockingCloseOnExecAndReusable) {
  asio::io_context io;
  auto acc = ktcp::bind_tcp(io.get_executor(), kLoopback, {});
  ASSERT_TRUE(acc.has_value());
  const int fd = acc->native_handle();
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(get_int(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(acc->local_endpoint().address().to_string(), "127.0.0.1");
  EXPECT_NE(acc->local_endpoint().port(), 0);
}

TEST(TcpBind, BusyPortFailsWithAddrInUseAndLeavesNoDescriptor) {
  asio::io_context io;
  auto first = ktcp::bind_tcp(io.get_executor(), kLoopback, {});
  ASSERT_TRUE(first.has_value());
  const tcp::endpoint taken = first->local_endpoint();
  const int before = open_fd_count();
  auto second = ktcp::bind_tcp(io.get_executor(), taken, {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().raw_os_error(), EADDRINUSE);
  EXPECT_EQ(second.error().kind(), keel::core::IoErrorKind::AddrInUse);
  EXPECT_EQ(open_fd_count(), before);
}

TEST(TcpBind, Ipv6SocketAlsoAcceptsIpv4) {
  asio::io_context io;
  // An IPv4-mapped address binds only on a dual-stack socket; an IPv4 client then reaches it.
  auto acc = ktcp::bind_tcp(io.get_executor(),
                            tcp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), 0), {});
  ASSERT_TRUE(acc.has_value()) << acc.error().text();
  tcp::socket v4(io);
  v4.connect(tcp::endpoint(kLoopback.address(), acc->local_endpoint().port()));
  tcp::endpoint peer;
  auto accepted = acc->accept(peer);
  EXPECT_EQ(peer.address(), asio::ip::make_address("::ffff:127.0.0.1"));

  auto v6 = ktcp::bind_tcp(io.get_executor(), tcp::endpoint(asio::ip::make_address("::1"), 0), {});
  if (!v6 && v6.error().raw_os_error() == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(v6.has_value()) << v6.error().text();
  tcp::socket client(io);
  client.connect(v6->local_endpoint());
}

TEST(TcpBind, SamePortBindsAgainWhileOldConnectionsSitInTimeWait) {
  // Not a port the kernel handed out: once released, it could go to another test's client
  // before it is bound again.
  const std::uint16_t port = keel::core::testing::free_port();
  {
    Pair p({}, port);
    // The server closes first, so its side of the connection goes to TIME_WAIT.
    p.server->close();
    char byte;
    boost::system::error_code ec;
    p.client.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  asio::io_context io;
  auto again = ktcp::bind_tcp(io.get_executor(), tcp::endpoint(kLoopback.address(), port), {});
  EXPECT_TRUE(again.has_value()) << again.error().text();
}

TEST(TcpBind, SendBufferIsSetOnlyWhenGiven) {
  asio::io_context io;
  auto plain = ktcp::bind_tcp(io.get_executor(), kLoopback, {});
  const int fresh = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(get_int(plain->native_handle(), SOL_SOCKET, SO_SNDBUF),
            get_int(fresh, SOL_SOCKET, SO_SNDBUF));
  ::close(fresh);
  TcpTuning tuning;
  tuning.send_buffer = 512 * 1024;
  auto sized = ktcp::bind_tcp(io.get_executor(), kLoopback, tuning);
  // Linux reports twice the requested size (its bookkeeping overhead).
  EXPECT_GE(get_int(sized->native_handle(), SOL_SOCKET, SO_SNDBUF), 524288);
}

TEST(TcpTune, AcceptedSocketIsCloseOnExec) {
  Pair p;
  EXPECT_NE(::fcntl(p.server->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(TcpTune, NoDelayOffAndNoKeepAliveLeavesKeepAliveOff) {
  Pair p;
  TcpTuning tuning;
  tuning.no_delay = false;
  ASSERT_TRUE(ktcp::tune_accepted(*p.server, tuning).has_value());
  const int fd = p.server->native_handle();
  EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(get_int(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST(TcpTune, KeepAliveUsesWholeSeconds) {
  struct Case {
    std::chrono::nanoseconds keep_alive;
    int idle;
  };
  for (const Case c :
       {Case{std::chrono::seconds(30), 30}, Case{std::chrono::milliseconds(1900), 1}}) {
    Pair p;
    TcpTuning tuning;
    tuning.keep_alive = c.keep_alive;
    ASSERT_TRUE(ktcp::tune_accepted(*p.server, tuning).has_value());
    const int fd = p.server->native_handle();
    EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(get_int(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
  }
}

TEST(TcpTune, FailureOnAClosedSocketIsReported) {
  Pair p;
  p.server->close();
  // A closed socket has no descriptor; asio reports -1 and the system refuses it.
  EXPECT_FALSE(ktcp::tune_accepted(*p.server, {}).has_value());
}

}  // namespace
