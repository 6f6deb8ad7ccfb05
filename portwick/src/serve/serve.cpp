#include "portwick/serve.hpp"

#include <sys/ioctl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace portwick {

namespace asio = boost::asio;
using asio::ip::tcp;

tl::expected<tcp::acceptor, std::string> listen_loopback(const asio::any_io_executor& ex) {
  tcp::acceptor listener(ex);
  const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  boost::system::error_code ec;
  listener.open(at.protocol(), ec);
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tl::unexpected(ec.message());
  return listener;
}

namespace {

// Everything up to the answer; gives the relay once the answer is out.
asio::awaitable<std::unique_ptr<Relay>> answer(std::shared_ptr<Link> link, BufferedReader& reader,
                                               const Token& token, Answerer& answerer,
                                               const ServeOptions& options, HelloGate::Slot& slot) {
  link->set_deadline(options.deadline);
  auto hello = co_await reader.read(options.hello_limit);
  // A link that gave way to a newer one while its hello arrived is closed all the same.
  if (!slot.leave()) co_return nullptr;
  if (!hello || hello->type != FrameType::Hello) co_return nullptr;
  const std::string_view payload = hello->payload;
  const auto newline = payload.find('\n');
  if (newline == std::string_view::npos || !token.matches(payload.substr(0, newline))) {
    co_return nullptr;
  }
  auto relay = co_await answerer.open(link, std::string(payload.substr(newline + 1)));
  if (!relay) {
    // Nothing more can be done for a failed error frame: the link closes either way.
    [[maybe_unused]] auto sent = co_await link->send(FrameType::Error, relay.error());
    co_return nullptr;
  }
  co_return std::move(*relay);
}

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<Link> link, const Token& token, Answerer& answerer,
                            ServeOptions options, HelloGate::Slot slot) {
  std::unique_ptr<Relay> relay;
  try {
    BufferedReader reader(*link);
    relay = co_await answer(link, reader, token, answerer, options, slot);
    if (relay) {
      link->clear_deadline();
      co_await relay->pump(reader);
    }
  } catch (...) {
    // Portwick keeps no log: a link that fails in any other way just ends.
  }
  if (relay) relay->close();
  link->close();
}

asio::awaitable<void> accept_links(tcp::acceptor& listener, const Token& token, Answerer& answerer,
                                   ServeOptions options) {
  HelloGate gate(options.hello_waiters);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket conn = co_await listener.async_accept(
        asio::make_strand(listener.get_executor()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto ex = conn.get_executor();
    auto link = std::make_shared<Link>(std::move(conn));
    // A waiter that gives way is closed on its own strand; one already past its hello has
    // released its place and is never closed here. Bytes still in the socket count as heard:
    // under load the server's hello can wait there while newer connections are accepted.
    HelloGate::Waiter waiter;
    waiter.evict = [ex, weak = std::weak_ptr<Link>(link)] {
      asio::post(ex, [weak] {
        if (auto l = weak.lock()) l->close();
      });
    };
    // The descriptor is only asked how much it holds: should it be closed and reused meanwhile,
    // the worst is one wrong guess about who is silent.
    waiter.heard = [heard = link->heard(), fd = link->conn().native_handle()] {
      if (heard->load(std::memory_order_relaxed)) return true;
      int waiting = 0;
      return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
    };
    auto slot = gate.enter(std::move(waiter));
    asio::co_spawn(ex, serve(std::move(link), token, answerer, options, std::move(slot)),
                   asio::detached);
  }
}

}  // namespace portwick
