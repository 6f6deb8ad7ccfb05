/*
 * Answers one item lookup from two sources, chosen by the id: a "plex-" prefix leads to the hub,
 * anything else to the local library snapshot. The Plex branch checks the key, loads the metadata,
 * gathers what is known about local files and maps both into an enhancer record. A step that fails
 * ends the request with its own error.
 */
#include "keel/server/api/plex/item_record.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "keel/core/json.hpp"
#include "keel/server/api/library.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/plex/key.hpp"
#include "keel/server/api/plex/local_files.hpp"
#include "keel/server/library_port.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/enhancer_record.hpp"

namespace keel::server::api::plex {

namespace asio = boost::asio;
namespace http = transport::http;

asio::awaitable<http::Response> item_record(const ApiState& state, http::Request& req) {
  const std::string id(req.param("item_id").value_or(""));
  constexpr std::string_view kPrefix = "plex-";
  if (!id.starts_with(kPrefix)) {
    if (!state.library) {
      co_return ApiError(ErrorCode::Internal, "internal error").into_response();
    }
    const auto snapshot = state.library->snapshot();
    auto item = library::item_of(*snapshot, id);
    if (!item) co_return std::move(item.error()).into_response();
    co_return library::item_response(*item);
  }
  // For "plex-123" the key checked here is "123"; a bare "plex-" hands the parser an empty string.
  auto key = valid_key(std::string_view(id).substr(kPrefix.size()));
  if (!key) co_return std::move(key.error()).into_response();
  if (!state.plex) {
    co_return ApiError(ErrorCode::Internal, "the Plex source is not available").into_response();
  }
  auto loaded = co_await state.plex->metadata(std::move(*key));
  if (!loaded) co_return plex_error(loaded.error()).into_response();
  // The result has two layers: the outer one tells a failed call, the inner one a title Plex does
  // not have.
  if (!*loaded) co_return ApiError::not_found("Plex has no such title").into_response();
  // The hold must outlive the mapping, which gets a raw pointer to its policy.
  const LocalFilesHold local = local_files_of(state, **loaded);
  auto record = server::plex::map::enhancer_record(**loaded, local.files);
  if (!record) {
    co_return ApiError(ErrorCode::NotReady, "Plex has no playable file for this title")
        .into_response();
  }
  co_return http::Response::json(core::json::write_compact(*record));
}

}  // namespace keel::server::api::plex
