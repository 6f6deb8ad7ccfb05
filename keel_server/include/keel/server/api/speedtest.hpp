#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <tl/expected.hpp>

#include "keel/server/api/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// GET /v1/speedtest?bytes=N: N pseudo-random bytes that nothing on the way can compress.
namespace keel::server::api::speedtest {

inline constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 30;
inline constexpr std::size_t kChunk = 256 * 1024;

/// The SplitMix64 generator: each call advances the state and gives the mixed value.
struct SplitMix64 {
  std::uint64_t state = 0;
  std::uint64_t next() noexcept {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

/// 200 application/octet-stream with exactly `bytes` bytes of SplitMix64 output from `seed`
/// (little-endian, in chunks of at most 256 KiB made while sending), Cache-Control "no-store".
/// 400 "bytes must be between 1 and 1073741824" outside the limits.
tl::expected<transport::http::Response, ApiError> speedtest_response(std::uint64_t bytes,
                                                                     std::uint64_t seed);

boost::asio::awaitable<transport::http::Response> get_speedtest(const ApiState& state,
                                                                transport::http::Request& req);

}  // namespace keel::server::api::speedtest
