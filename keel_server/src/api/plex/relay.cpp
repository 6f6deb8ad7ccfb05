/*
 * Streams an upstream HTTP body to a client piece by piece, with an idle timeout, an optional size
 * limit and a report when the body is cut. Each request for a piece races one upstream read
 * against a timer and gives back the piece, an empty view at the end, or an error. Once the body
 * has ended or failed, further requests get an empty view without touching the upstream.
 */
#include "keel/server/api/plex/relay.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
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

// With redirect_error a wait that ends in an error, such as a cancelled one, returns normally
// instead of throwing.
asio::awaitable<void> idle_wait(asio::steady_timer& timer) {
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

class Relay final : public http::BodySource {
 public:
  Relay(HttpBody body, std::optional<std::uint64_t> length, RelayLimits limits,
        std::function<void(ReadCut)> on_cut)
      : body_(std::move(body)), length_(length), limits_(limits), on_cut_(std::move(on_cut)) {}

  std::optional<std::uint64_t> size() const override { return length_; }

  // The returned view points into `piece_`, which the next call clears, so the caller must be done
  // with it before asking again.
  asio::awaitable<tl::expected<std::string_view, core::IoError>> next() override {
    piece_.clear();
    if (done_) co_return std::string_view{};
    // The timer is new on each call, so `idle` bounds the wait for one piece and not the whole
    // transfer.
    asio::steady_timer timer(co_await asio::this_coro::executor, limits_.idle);
    auto read = body_.read_some(piece_);
    auto idle = idle_wait(timer);
    auto waited = co_await core::first_of(std::move(read), std::move(idle));
    if (waited.index() == 1) {
      end_cut(ReadCut::Stalled);
      co_return tl::unexpected(
          core::IoError::message(core::IoErrorKind::TimedOut, "the upstream body stalled"));
    }
    auto got = std::get<0>(std::move(waited));
    if (!got) {
      end_cut(ReadCut::Broke);
      co_return tl::unexpected(
          core::IoError::message(core::IoErrorKind::Other, std::string(got.error().text())));
    }
    // No error and no bytes means the body is over. With a length of 1000 and 900 bytes received
    // this is told as EndedEarly; without a length there is nothing to compare.
    if (piece_.empty()) {
      done_ = true;
      // The writer then closes the answer short of its length: the cut is told before that.
      if (length_ && received_ < *length_) cut(ReadCut::EndedEarly);
      co_return std::string_view{};
    }
    received_ += piece_.size();
    // Exactly `max_bytes` is still allowed. The piece that goes past it is withheld, though
    // earlier ones have already been handed out.
    if (limits_.max_bytes && received_ > *limits_.max_bytes) {
      end_cut(ReadCut::TooLarge);
      co_return tl::unexpected(
          core::IoError::message(core::IoErrorKind::InvalidData, "the upstream body is too large"));
    }
    co_return std::string_view(piece_);
  }

 private:
  void cut(ReadCut why) {
    // The exchange empties `on_cut_` before the call, so a relay reports one cut at most.
    if (on_cut_) std::exchange(on_cut_, {})(why);
  }
  void end_cut(ReadCut why) {
    done_ = true;
    cut(why);
  }

  HttpBody body_;
  std::optional<std::uint64_t> length_;
  RelayLimits limits_;
  std::function<void(ReadCut)> on_cut_;
  std::string piece_;
  std::uint64_t received_ = 0;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<http::BodySource> relay_body(HttpBody body, std::optional<std::uint64_t> length,
                                             RelayLimits limits,
                                             std::function<void(ReadCut)> on_cut) {
  return std::make_unique<Relay>(std::move(body), length, limits, std::move(on_cut));
}

// Accepts digits only: "1234" gives 1234, while "+5", "12, 12" and an empty value give nullopt.
std::optional<std::uint64_t> content_length(std::optional<std::string_view> value) {
  if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const auto n = core::num::parse_u64(*value);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace keel::server::api::plex
