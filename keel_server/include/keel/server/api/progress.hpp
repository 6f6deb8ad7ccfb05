#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/dto/progress.hpp"
#include "keel/core/json.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/library_port.hpp"
#include "keel/transport/http/message.hpp"

/// Playback positions: PUT /v1/items/{item_id}/progress and GET /v1/progress.
namespace keel::server::api::progress {

/// A position as a request carries it: "position_sec" and "part_ids" required, "duration_sec"
/// absent or null for none, "finished" false when absent, "updated_ms" 0 when absent (and never
/// kept); other keys ignored.
tl::expected<core::dto::ProgressRecord, std::string> read_request(const core::json::Value& value);

/// Checks the position, hands it to the library on the blocking pool and answers the record
/// the library now holds for the title. Refusals: 400 "malformed item id", 404 "no such item",
/// 400 for a bad position, duration or empty part list, 400 "the parts of this title changed;
/// refresh the library and send the position again" when the library did not store it, the
/// library's own error, 500 "internal error" when the blocking task failed.
boost::asio::awaitable<tl::expected<core::dto::ProgressRecord, ApiError>> store_position(
    std::shared_ptr<LibraryPort> library, std::string item_id, core::dto::ProgressRecord record);

/// GET /v1/progress: {"items":{...}} ascending by item id.
boost::asio::awaitable<transport::http::Response> get_progress(const ApiState& state,
                                                               transport::http::Request& req);
/// PUT /v1/items/{item_id}/progress.
boost::asio::awaitable<transport::http::Response> put_progress(const ApiState& state,
                                                               transport::http::Request& req);

}  // namespace keel::server::api::progress
