#include "keel/server/api/plex/relay.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "keel/core/io_error.hpp"
#include "keel/core/num.hpp"
#include "keel/core/sync/race.hpp"

namespace keel::server::api::plex {
namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using jellyfin_source::HttpBody;
using jellyfin_source::HttpError;

asio::awaitable<void> idle_wait(asio::steady_timer& timer) {
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

class Relay final : public http::BodySource {
 public:
  Relay(HttpBody body, std::optional<std::uint64_t> length, RelayLimits limits)
      : body_(std::move(body)), length_(length), limits_(limits) {}

  std::optional<std::uint64_t> size() const override { return length_; }

  asio::awaitable<tl::expected<std::string_view, core::IoError>> next() override {
    piece_.clear();
    if (done_) co_return std::string_view{};
    asio::steady_timer timer(co_await asio::this_coro::executor, limits_.idle);
    auto read = body_.read_some(piece_);
    auto idle = idle_wait(timer);
    auto waited = co_await core::first_of(std::move(read), std::move(idle));
    if (waited.index() == 1) {
      done_ = true;
      co_return tl::unexpected(
          core::IoError::message(core::IoErrorKind::TimedOut, "the upstream body stalled"));
    }
    auto got = std::get<0>(std::move(waited));
    if (!got) {
      done_ = true;
      co_return tl::unexpected(
          core::IoError::message(core::IoErrorKind::Other, std::string(got.error().text())));
    }
    if (piece_.empty()) {
      done_ = true;
      co_return std::string_view{};
    }
    received_ += piece_.size();
    if (limits_.max_bytes && received_ > *limits_.max_bytes) {
      done_ = true;
      co_return tl::unexpected(
          core::IoError::message(core::IoErrorKind::InvalidData, "the upstream body is too large"));
    }
    co_return std::string_view(piece_);
  }

 private:
  HttpBody body_;
  std::optional<std::uint64_t> length_;
  RelayLimits limits_;
  std::string piece_;
  std::uint64_t received_ = 0;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<http::BodySource> relay_body(HttpBody body, std::optional<std::uint64_t> length,
                                             RelayLimits limits) {
  return std::make_unique<Relay>(std::move(body), length, limits);
}

std::optional<std::uint64_t> content_length(std::optional<std::string_view> value) {
  if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const auto n = core::num::parse_u64(*value);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace keel::server::api::plex
