#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "keel/core/dto/overrides.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/library_port.hpp"
#include "keel/transport/http/message.hpp"

/// A title's overrides: PUT /v1/items/{item_id}/overrides.
namespace keel::server::api::overrides {

/// Stores the overrides through the library (on the blocking pool) and gives those now in
/// force, read back from the snapshot the change published (all empty when the title has
/// none). Refusals: 400 "malformed item id", 404 "no such item" (also when the title vanished
/// during the change), the library's error, 500 "internal error".
boost::asio::awaitable<tl::expected<core::dto::Overrides, ApiError>> store_overrides(
    std::shared_ptr<LibraryPort> library, std::string item_id, core::dto::Overrides overrides);

boost::asio::awaitable<transport::http::Response> put_overrides(const ApiState& state,
                                                                transport::http::Request& req);

}  // namespace keel::server::api::overrides
