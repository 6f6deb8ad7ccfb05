#include "keel/server/enhancer/link.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>

#include "enhancer/host/host_impl.hpp"

namespace keel::server::enhancer {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

core::IoError exchange_error(const boost::system::error_code& ec) {
  return core::IoError::message(core::IoErrorKind::Other,
                                "enhancer exchange failed: " + ec.message());
}

std::optional<std::string> header(const bhttp::fields& f, bhttp::field name) {
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return std::string(it->value());
}

// A fresh close-on-exec socket for the next attempt.
tl::expected<void, core::IoError> open_socket(tcp::socket& s, const tcp::endpoint& to) {
  boost::system::error_code ec;
  if (s.is_open()) s.close(ec);
  const int family = to.address().is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(core::IoError::from_errno(errno));
  s.assign(to.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return tl::unexpected(core::IoError::from_errno(ec.value()));
  }
  return {};
}

struct Deadline {
  std::shared_ptr<tcp::socket> socket;
  std::shared_ptr<bool> fired = std::make_shared<bool>(false);
};

// The connect attempts and the exchange, on one strand, under one deadline that closes the
// socket when it passes.
asio::awaitable<tl::expected<WorkerAnswer, EnhancerError>> link(
    EnhancerHost* host, unsigned slot, WorkerTarget target, Clock::time_point deadline,
    http::Method method, std::string path, std::optional<std::string> range,
    std::chrono::milliseconds retry_pause) {
  auto ex = co_await asio::this_coro::executor;
  Deadline d{std::make_shared<tcp::socket>(ex)};
  asio::steady_timer limit(ex);
  limit.expires_at(deadline);
  limit.async_wait([socket = d.socket, fired = d.fired](boost::system::error_code ec) {
    if (ec) return;
    *fired = true;
    socket->close(ec);
  });
  auto timed_out = [](const char* text) {
    return tl::unexpected(
        EnhancerError::io_error(core::IoError::message(core::IoErrorKind::TimedOut, text)));
  };
  for (;;) {
    if (*d.fired || Clock::now() >= deadline) co_return timed_out("enhancer connect timed out");
    if (auto opened = open_socket(*d.socket, target.addr); !opened) {
      co_return tl::unexpected(EnhancerError::io_error(opened.error()));
    }
    auto [ec] = co_await d.socket->async_connect(target.addr, kTuple);
    if (*d.fired) co_return timed_out("enhancer connect timed out");
    if (!ec) break;
    if (target.ready_until && Clock::now() < *target.ready_until && host->is_worker_alive(slot)) {
      asio::steady_timer pause(ex);
      pause.expires_after(retry_pause);
      co_await pause.async_wait(kTuple);
      continue;
    }
    co_return tl::unexpected(EnhancerError::io_error(core::IoError::from_errno(ec.value())));
  }
  if (target.generation != 0) host->note_answered(slot, target.generation);
  boost::system::error_code ignored;
  d.socket->set_option(tcp::no_delay(true), ignored);
  auto answer = co_await exchange(*d.socket, method, path,
                                  range ? std::optional<std::string_view>(*range) : std::nullopt);
  limit.cancel();
  if (*d.fired) co_return timed_out("enhancer request timed out");
  if (!answer) co_return tl::unexpected(EnhancerError::io_error(answer.error()));
  co_return std::move(*answer);
}

// The worker, or the probe text that says why there is none.
asio::awaitable<tl::expected<WorkerTarget, std::string>> resolve_on(EnhancerHost* host,
                                                                    unsigned slot,
                                                                    std::uint16_t port) {
  if (auto target = host->resolve_target(slot, port)) co_return std::move(*target);
  co_return tl::unexpected(host->probe_status().text);
}

}  // namespace

bool passable_range(std::string_view value) noexcept {
  if (value.empty() || value.size() > kRangeValueLimit) return false;
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool passable_path(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char c : path) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

asio::awaitable<tl::expected<WorkerAnswer, core::IoError>> exchange(
    tcp::socket& socket, http::Method method, std::string_view path,
    std::optional<std::string_view> range) {
  bhttp::request<bhttp::empty_body> req;
  req.version(11);
  req.method_string(http::method_text(method));
  req.target(path);
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::connection, "close");
  if (range) req.set(bhttp::field::range, *range);
  if (auto [ec, n] = co_await bhttp::async_write(socket, req, kTuple); ec) {
    co_return tl::unexpected(exchange_error(ec));
  }
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kWorkerBodyLimit);
  if (method == http::Method::Head) parser.skip(true);
  if (auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, kTuple); ec) {
    co_return tl::unexpected(exchange_error(ec));
  }
  auto& res = parser.get();
  WorkerAnswer out;
  out.status = static_cast<std::uint16_t>(res.result_int());
  out.content_type = header(res, bhttp::field::content_type);
  out.content_length = header(res, bhttp::field::content_length);
  out.content_range = header(res, bhttp::field::content_range);
  out.retry_after = header(res, bhttp::field::retry_after);
  if (method != http::Method::Head) out.body = std::move(res.body());
  co_return out;
}

asio::awaitable<tl::expected<WorkerAnswer, EnhancerError>> EnhancerHost::request(
    unsigned slot, std::uint16_t companion_port, std::chrono::nanoseconds time_limit,
    http::Method method, std::string path, std::optional<std::string> range) {
  const auto deadline = Clock::now() + time_limit;
  if (!passable_path(path) || (range && !passable_range(*range))) {
    co_return tl::unexpected(EnhancerError::io_error(core::IoError::message(
        core::IoErrorKind::InvalidInput, "a worker request must be visible ASCII")));
  }
  // Finding or starting the worker may block for a probe or a start: not on this thread.
  auto target = co_await asio::co_spawn(impl_->blocking, resolve_on(this, slot, companion_port),
                                        asio::use_awaitable);
  if (!target) co_return tl::unexpected(EnhancerError::unavailable(std::move(target.error())));
  auto home = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(home);
  auto result = co_await asio::co_spawn(strand,
                                        link(this, slot, *target, deadline, method, std::move(path),
                                             std::move(range), impl_->cfg.connect_retry),
                                        asio::use_awaitable);
  co_return result;
}

}  // namespace keel::server::enhancer
