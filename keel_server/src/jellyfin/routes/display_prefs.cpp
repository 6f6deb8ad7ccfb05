/*
 * Answers reads and writes of a client's display preferences. A read lays the stored object for an
 * id and client over a set of defaults; a write hands the parsed body to the preference store of
 * the Plex hub. Both build the same key, the path id with the client from client_of, so a later
 * read finds what a write kept. Without a hub a read gives the bare defaults and a write is
 * answered as usual.
 */
#include "keel/server/jellyfin/display_prefs.hpp"

#include <utility>

#include "keel/server/jellyfin/context.hpp"
#include "keel/server/plex/hub.hpp"

namespace keel::server::jellyfin {

namespace http = transport::http;

std::string client_of(const QueryMap& query) {
  const auto v = query.param("client");
  return v ? std::string(*v) : std::string("emby");
}

dto::Record display_answer(std::string_view id, std::string_view client,
                           const std::optional<core::json::Value>& stored) {
  dto::Record r = dto::Record::object();
  r["Id"] = id;
  r["RememberIndexing"] = false;
  r["PrimaryImageHeight"] = 250;
  r["PrimaryImageWidth"] = 250;
  r["CustomPrefs"] = dto::Record::object();
  r["ScrollDirection"] = "Horizontal";
  r["ShowBackdrop"] = true;
  r["RememberSorting"] = false;
  r["SortOrder"] = "Ascending";
  r["ShowSidebar"] = false;
  r["Client"] = client;
  if (stored && stored->is_object()) {
    for (const auto& [key, value] : stored->items()) {
      // A stored null leaves the default standing: {"SortOrder":null} still answers "Ascending".
      if (value.is_null()) continue;
      r[key] = dto::to_record(value);
    }
  }
  // Set a second time because the stored object may hold an "Id" of its own, which the loop has
  // just copied over the requested one.
  r["Id"] = id;
  return r;
}

boost::asio::awaitable<http::Response> get_display_preferences(const api::ApiState& state,
                                                               http::Request& req) {
  auto query = query_of(req);
  if (!query) co_return std::move(query.error());
  const auto id = std::string(req.param("id").value_or(""));
  const auto client = client_of(*query);
  std::optional<core::json::Value> stored;
  if (state.plex) stored = state.plex->prefs().display(id, client);
  co_return json_answer(display_answer(id, client, stored));
}

boost::asio::awaitable<http::Response> post_display_preferences(const api::ApiState& state,
                                                                http::Request& req) {
  auto query = query_of(req);
  if (!query) co_return std::move(query.error());
  const auto id = std::string(req.param("id").value_or(""));
  // Text that is not JSON stores nothing; the store drops what is not an object.
  if (auto value = core::json::parse(req.body); value && state.plex) {
    state.plex->prefs().set_display(id, client_of(*query), *value);
  }
  co_return no_content_answer();
}

}  // namespace keel::server::jellyfin
