#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "portwick/answerer.hpp"
#include "portwick/frame.hpp"
#include "portwick/hello_gate.hpp"
#include "portwick/link.hpp"
#include "portwick/token.hpp"

namespace portwick {

struct ServeOptions {
  /// From the accept to the written answer (or error) frame.
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(15);
  /// Largest hello length field: an offer may be as large as any frame.
  std::uint32_t hello_limit = kMaxFrameLength;
  /// How many links may wait for their hello, and which of them give way past that.
  HelloGate::Limits hello_waiters{};
};

/// Listens for TCP over IPv4 on 127.0.0.1 at a port the system picks. The error is the
/// system's text.
tl::expected<boost::asio::ip::tcp::acceptor, std::string> listen_loopback(
    const boost::asio::any_io_executor& ex);

/// Runs one link from accept to close: the hello (token checked) within the deadline, the
/// answer through `answerer`, then the relay without a deadline. A failure before the answer
/// closes the connection with nothing written; a failed answer writes one type 2 frame first.
/// Runs on the connection's executor; `slot` is freed once the hello has been read. Never
/// throws.
boost::asio::awaitable<void> serve(std::shared_ptr<Link> link, const Token& token,
                                   Answerer& answerer, ServeOptions options, HelloGate::Slot slot);

/// Accepts links for ever, each on a strand of its own running `serve`; returns when accepting
/// fails. `token` and `answerer` must outlive every link.
boost::asio::awaitable<void> accept_links(boost::asio::ip::tcp::acceptor& listener,
                                          const Token& token, Answerer& answerer,
                                          ServeOptions options = {});

}  // namespace portwick
