#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// Who the server is: GET /v1/hello and the clock probe GET /v1/ping.
namespace keel::server::api::hello {

/// The application's version, as the window shows it.
inline constexpr std::string_view kVersion = "1.0.5";
/// The key of the remote-access node id in "transports" (the mDNS TXT key too).
inline constexpr std::string_view kNodeIdKey = "node_id";

/// The hello record as compact JSON, keys in their fixed order. May block: the enhanced
/// features ask the enhancer host, whose first question runs the worker's probe.
std::string hello_json(const ApiState& state);

/// The "x-server-time-ns" value: the wall clock in nanoseconds, in decimal.
std::string server_time_ns(const ApiState& state);

/// Builds the record at once when the enhancer's features are known (or there is no
/// enhancer), else on the blocking pool.
boost::asio::awaitable<transport::http::Response> get_hello(const ApiState& state,
                                                            transport::http::Request& req);
/// 204 with "x-server-time-ns".
boost::asio::awaitable<transport::http::Response> get_ping(const ApiState& state,
                                                           transport::http::Request& req);

}  // namespace keel::server::api::hello
