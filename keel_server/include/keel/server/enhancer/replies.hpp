#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/server/api/error.hpp"
#include "keel/server/enhancer/worker_answer.hpp"
#include "keel/transport/http/message.hpp"

/// What a client of the enhanced-stream routes finally receives of a worker's answer.
namespace keel::server::api::enhanced {

/// The worker's answer as the client's: 200 and 206 pass with their body (none for HEAD),
/// Content-Type (else `default_type`), Content-Length, Accept-Ranges, Cache-Control and
/// Content-Range; every other status becomes the server's own error (503 not_ready with
/// Retry-After for the worker's trouble).
tl::expected<transport::http::Response, ApiError> into_api_response(enhancer::WorkerAnswer reply,
                                                                    transport::http::Method method,
                                                                    std::string_view default_type);

/// A failed worker request as the client's 503 not_ready with "Retry-After: 1".
ApiError map_enhancer_error(const enhancer::EnhancerError& error);

/// A whole segment a processor rung made: 200, "video/mp4", its length (for HEAD too).
tl::expected<transport::http::Response, ApiError> processor_reply(transport::http::Method method,
                                                                  std::string bytes);

/// The path with "rate=" and the rate added after "?" or "&".
std::string with_rate(std::string path, std::optional<std::uint32_t> rate);

/// Whether the first "&"-piece of `query` that begins "key=" holds an unsigned 32-bit number
/// (one leading "+" allowed).
bool query_has_number(std::string_view query, std::string_view key);

}  // namespace keel::server::api::enhanced
