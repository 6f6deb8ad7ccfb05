/*
 * Opens and tunes TCP sockets, accepts connections, and helps tell which local process holds the
 * far end of one. bind_tcp makes a non-blocking listener, on which accept loops over try_accept
 * and waits for readiness in between. peer_socket_inode asks the kernel for the inode of the
 * peer's socket, the number that process_holds_socket looks for among a process's open
 * descriptors. Failures of the socket calls come back as IoError values, while the two lookups
 * answer nullopt or false.
 */
#include "keel/transport/tcp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace keel::transport::tcp {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Call it straight after the failing call, before another can change errno. In a return statement
// it runs before FdGuard's destructor closes the descriptor.
core::IoError last_error() { return core::IoError::from_errno(errno); }

// Closes the descriptor unless it was handed on.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

bool set_int(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

tl::expected<tcp::acceptor, core::IoError> bind_tcp(const asio::any_io_executor& ex,
                                                    const tcp::endpoint& addr,
                                                    const TcpTuning& tuning) {
  const bool v6 = addr.address().is_v6();
  FdGuard fd{::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)};
  if (fd.fd < 0) return tl::make_unexpected(last_error());
  // Lets a listener bound to the IPv6 wildcard take IPv4 clients too, whatever the system default.
  // It has to be set before bind.
  if (v6 && !set_int(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
    return tl::make_unexpected(last_error());
  }
  // Without this, a restart could fail to bind while old connections on the port are still in
  // TIME_WAIT.
  if (!set_int(fd.fd, SOL_SOCKET, SO_REUSEADDR, 1)) return tl::make_unexpected(last_error());
  // Set on the listener because accepted sockets inherit its buffer size on Linux; tune_accepted
  // does not set it.
  if (tuning.send_buffer) {
    const int size = static_cast<int>(std::min<std::size_t>(*tuning.send_buffer, INT_MAX));
    if (!set_int(fd.fd, SOL_SOCKET, SO_SNDBUF, size)) return tl::make_unexpected(last_error());
  }
  const int flags = ::fcntl(fd.fd, F_GETFL);
  if (flags < 0) return tl::make_unexpected(last_error());
  // try_accept relies on this flag: on a blocking listener accept4 would wait for a client instead
  // of returning EAGAIN.
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd.fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return tl::make_unexpected(last_error());
  }
  // The endpoint's storage is the system's socket address (sockaddr_in or sockaddr_in6 with
  // flow information and scope id), port in network order.
  if (::bind(fd.fd, addr.data(), static_cast<socklen_t>(addr.size())) != 0) {
    return tl::make_unexpected(last_error());
  }
  const int backlog = static_cast<int>(std::min<std::uint32_t>(tuning.backlog, INT_MAX));
  if (::listen(fd.fd, backlog) != 0) return tl::make_unexpected(last_error());

  boost::system::error_code ec;
  tcp::acceptor acceptor(ex);
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), fd.fd, ec);
  if (ec) return tl::make_unexpected(core::IoError::from_errno(ec.value()));
  // The acceptor owns the descriptor only once assign has succeeded. Released earlier, it would
  // leak on failure; not released at all, it would be closed under the acceptor.
  fd.release();
  return acceptor;
}

tl::expected<void, core::IoError> tune_accepted(tcp::socket& socket, const TcpTuning& tuning) {
  const int fd = socket.native_handle();
  if (!set_int(fd, IPPROTO_TCP, TCP_NODELAY, tuning.no_delay ? 1 : 0)) {
    return tl::make_unexpected(last_error());
  }
  if (tuning.keep_alive) {
    if (!set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return tl::make_unexpected(last_error());
    // The cast drops fractions: 1500 ms becomes 1 s, and 500 ms becomes 0, which is raised to 1
    // below.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*tuning.keep_alive).count();
    const int idle = static_cast<int>(std::clamp<long long>(secs, 0, INT_MAX));
    // Linux refuses an idle time of 0; a keep-alive under a second means the shortest one.
    if (!set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, std::max(idle, 1))) {
      return tl::make_unexpected(last_error());
    }
  }
  return {};
}

// Gives three outcomes: a connection, nullopt when none is waiting, or an error. It never waits
// for a client.
tl::expected<std::optional<Accepted>, core::IoError> try_accept(tcp::acceptor& acceptor,
                                                                const asio::any_io_executor& ex) {
  for (;;) {
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&storage), &len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      // ECONNABORTED means that one client left before it was accepted, so the next in the queue
      // is tried rather than failing the listener.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
      return tl::make_unexpected(core::IoError::from_errno(err));
    }
    tcp::endpoint peer;
    // An address larger than the endpoint can hold is not copied, which leaves `peer`
    // default-constructed.
    if (len <= peer.capacity()) {
      std::memcpy(peer.data(), &storage, len);
      peer.resize(len);
    }
    boost::system::error_code ec;
    tcp::socket socket(ex);
    socket.assign(storage.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    // A failed assign does not take ownership, so the descriptor must be closed here.
    if (ec) {
      ::close(fd);
      return tl::make_unexpected(core::IoError::from_errno(ec.value()));
    }
    return Accepted{std::move(socket), peer};
  }
}

// Tries before it waits, so a connection already queued is taken without suspending. Readiness is
// only a hint: the client may be gone by the time of the next try, which then gives nullopt and
// leads to another wait.
asio::awaitable<tl::expected<Accepted, core::IoError>> accept(tcp::acceptor& acceptor,
                                                              const asio::any_io_executor& ex) {
  for (;;) {
    auto r = try_accept(acceptor, ex);
    if (!r) co_return tl::make_unexpected(r.error());
    if (*r) co_return std::move(**r);
    auto [ec] =
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return tl::make_unexpected(core::IoError::from_errno(ec.value()));
  }
}

// Applies to the whole process: writing to a connection the peer has closed then fails with EPIPE
// instead of ending the process.
void ignore_sigpipe() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

std::optional<std::uint64_t> peer_socket_inode(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto here = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  const auto peer = socket.remote_endpoint(ec);
  // The request below carries one family for both addresses, so a mixed pair cannot be asked for.
  if (ec || here.address().is_v4() != peer.address().is_v4()) return std::nullopt;

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up one socket, so a single recv is enough for the answer.
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = peer.address().is_v4() ? AF_INET : AF_INET6;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0U;
  // The socket sought is the peer's: its own end is our peer address, its far end ours.
  ask.req.id.idiag_sport = htons(peer.port());
  // For a server on port 8080 and its client on port 50000, the source is 50000 and the
  // destination 8080.
  ask.req.id.idiag_dport = htons(here.port());
  // Tells the kernel to match by addresses and ports alone, as no cookie is known.
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (peer.address().is_v4()) {
    const auto src = peer.address().to_v4().to_bytes();
    const auto dst = here.address().to_v4().to_bytes();
    std::memcpy(ask.req.id.idiag_src, src.data(), src.size());
    std::memcpy(ask.req.id.idiag_dst, dst.data(), dst.size());
  } else {
    const auto src = peer.address().to_v6().to_bytes();
    const auto dst = here.address().to_v6().to_bytes();
    std::memcpy(ask.req.id.idiag_src, src.data(), src.size());
    std::memcpy(ask.req.id.idiag_dst, dst.data(), dst.size());
  }

  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  std::optional<std::uint64_t> inode;
  alignas(nlmsghdr) char answer[1024];
  if (::send(fd, &ask, sizeof ask, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ask)) {
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    const auto* head = reinterpret_cast<const nlmsghdr*>(answer);
    if (n >= static_cast<ssize_t>(sizeof(nlmsghdr)) && NLMSG_OK(head, static_cast<unsigned>(n)) &&
        head->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        head->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
      // A socket in TIME_WAIT, for one, reports inode 0 because no process holds it any more.
      if (msg->idiag_inode != 0) inode = msg->idiag_inode;
    }
  }
  ::close(fd);
  return inode;
}

// False also covers a process that has ended or whose descriptor folder may not be read.
bool process_holds_socket(int pid, std::uint64_t inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  char target[64];
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target);
    // readlinkat adds no terminator, so the length comes from `n`. The longest wanted text has 29
    // characters, so a target cut at 64 cannot match by accident.
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace keel::transport::tcp
