/*
 * Answers a request with the asked number of pseudo-random bytes, generated while they are sent.
 * The handler parses the count and derives a seed, speedtest_response checks the range and sets
 * the headers, and the body source then fills one chunk at a time.
 */
#include "keel/server/api/speedtest.hpp"

#include <atomic>
#include <bit>
#include <string>

#include "keel/core/num.hpp"
#include "keel/server/api/extract.hpp"

namespace keel::server::api::speedtest {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;

// Requests so far; mixed into each seed so two requests in the same nanosecond differ.
std::atomic<std::uint64_t> g_requests{0};

// Keeps a single chunk in memory whatever the total size. The view that next() returns points into
// `chunk_` and holds until the following call overwrites it.
class RandomBody final : public http::BodySource {
 public:
  RandomBody(std::uint64_t bytes, std::uint64_t seed) : remaining_(bytes), gen_{seed} {}

  std::optional<std::uint64_t> size() const override { return remaining_; }

  asio::awaitable<tl::expected<std::string_view, core::IoError>> next() override {
    // Once nothing remains, n is 0 and the returned view is empty.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kChunk));
    chunk_.resize(n);
    // One generator step yields eight bytes, lowest first, and the last step of a chunk may be cut
    // short: 13 bytes take 8 and then 5.
    for (std::size_t i = 0; i < n; i += 8) {
      std::uint64_t v = gen_.next();
      const std::size_t take = std::min<std::size_t>(8, n - i);
      for (std::size_t b = 0; b < take; ++b) {
        chunk_[i + b] = static_cast<char>(v & 0xFF);
        v >>= 8;
      }
    }
    remaining_ -= n;
    co_return std::string_view(chunk_);
  }

 private:
  std::uint64_t remaining_;
  SplitMix64 gen_;
  std::string chunk_;
};

}  // namespace

// The same count goes into Content-Length and into the body source, so the two must not be changed
// apart.
tl::expected<http::Response, ApiError> speedtest_response(std::uint64_t bytes, std::uint64_t seed) {
  if (bytes == 0 || bytes > kMaxBytes) {
    return tl::unexpected(ApiError(ErrorCode::BadRequest,
                                   "bytes must be between 1 and " + std::to_string(kMaxBytes)));
  }
  try {
    http::Response res;
    res.status = 200;
    res.headers.add("Content-Type", "application/octet-stream");
    res.headers.add("Content-Length", std::to_string(bytes));
    res.headers.add("Cache-Control", "no-store");
    res.body = http::Body::stream(std::make_unique<RandomBody>(bytes, seed));
    return res;
  } catch (const std::exception&) {
    return tl::unexpected(ApiError(ErrorCode::Internal, "response could not be built"));
  }
}

asio::awaitable<http::Response> get_speedtest(const ApiState& state, http::Request& req) {
  auto raw = extract::query_value(req, "bytes");
  // The outer result fails when the query cannot be read; the inner one is empty when the field is
  // absent.
  if (!raw) co_return extract::bad_query(raw.error());
  if (!*raw) co_return extract::bad_query("missing field `bytes`");
  const auto bytes = core::num::parse_u64(**raw);
  if (!bytes) co_return extract::bad_query("bytes: " + std::string(core::num::text(bytes.error())));
  const std::uint64_t previous = g_requests.fetch_add(1, std::memory_order_relaxed);
  const auto now = static_cast<std::uint64_t>(state.clock ? state.clock->now_ns() : 0);
  // The rotation moves the counter into the upper half: a previous count of 1 flips bit 32.
  // Without a clock, `now` is 0 and the counter alone tells seeds apart.
  auto res = speedtest_response(*bytes, now ^ std::rotr(previous, 32));
  if (!res) co_return std::move(res.error()).into_response();
  co_return std::move(*res);
}

}  // namespace keel::server::api::speedtest
