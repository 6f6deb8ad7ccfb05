#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/io_error.hpp"
#include "keel/server/enhancer/worker_answer.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::enhancer {

/// The largest worker body the link reads (a 4K segment is far smaller).
inline constexpr std::size_t kWorkerBodyLimit = 64 * 1024 * 1024;
/// The longest Range value passed on to a worker.
inline constexpr std::size_t kRangeValueLimit = 256;

/// Whether a Range value may be passed on: 1 to `kRangeValueLimit` bytes of printable ASCII.
bool passable_range(std::string_view value) noexcept;
/// Whether a worker path is an origin form that goes on the wire unchanged: "/" and then
/// visible ASCII only.
bool passable_path(std::string_view path) noexcept;

/// One HTTP/1.1 exchange on a connected loopback stream: the request line, Host "127.0.0.1",
/// Connection "close" and the Range value when given; then the status, the four headers of a
/// `WorkerAnswer` and, unless `method` is HEAD, the whole body (at most `kWorkerBodyLimit`).
/// Fails with an I/O error of kind Other when the exchange breaks or cannot be read. Has no
/// deadline of its own: the caller bounds it.
boost::asio::awaitable<tl::expected<WorkerAnswer, core::IoError>> exchange(
    boost::asio::ip::tcp::socket& socket, transport::http::Method method, std::string_view path,
    std::optional<std::string_view> range);

}  // namespace keel::server::enhancer
