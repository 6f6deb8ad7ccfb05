/*
 * Answers which containers lie above one item, as a JSON array with the parents first and the
 * library last. The id decides the way taken: a folder key is resolved from the local folder
 * records, and anything else must be a Plex item, which is fetched together with its parents.
 * Errors travel as values up to the route, which turns them into responses.
 */
#include "keel/server/jellyfin/ancestors.hpp"

#include <utility>

#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/item.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/folders/library_records.hpp"
#include "keel/server/jellyfin/lists.hpp"
#include "keel/server/jellyfin/lookups.hpp"
#include "keel/server/jellyfin/playlists.hpp"

namespace keel::server::jellyfin::more {

namespace asio = boost::asio;
namespace http = transport::http;
using api::ApiError;
using Answer = tl::expected<dto::Record, ApiError>;

namespace {

dto::Record array_of(std::vector<dto::Record> records) {
  dto::Record out = dto::Record::array();
  for (auto& r : records) out.push_back(std::move(r));
  return out;
}

// Folder titles, shows and seasons are the kinds that carry a folder key; other kinds give
// nothing, which sends ancestors down the Plex way.
std::optional<std::string> folder_key_of(const dto::ItemKey& key) {
  if (const auto* t = key.get<dto::ItemKey::FolderTitle>()) return t->key;
  if (const auto* s = key.get<dto::ItemKey::FolderShow>()) return s->key;
  if (const auto* s = key.get<dto::ItemKey::FolderSeason>()) return s->key;
  return std::nullopt;
}

asio::awaitable<Answer> folder_ancestors(const api::ApiState& state, const std::string& key) {
  const auto context = co_await enhance_level(state);
  const auto door = folders::Door::of(state);
  const auto item = door.record(key);
  if (!item) co_return tl::unexpected(ApiError::not_found("no such item"));
  TitleList parents;
  // A parent key that is unset, or that the door has no record for, is skipped, so the array gets
  // shorter instead of the request failing.
  for (const auto& parent : {item->parent_rating_key, item->grandparent_rating_key}) {
    if (!parent) continue;
    if (auto record = door.record(*parent)) parents.push_back(std::move(*record));
  }
  auto records = items_json(context, parents);
  // Anything not typed "movie" is placed under the shows library.
  records.push_back(item->type == "movie" ? folders::library(context.server_id)
                                          : folders::shows_library(context.server_id));
  co_return array_of(std::move(records));
}

asio::awaitable<Answer> plex_ancestors(const api::ApiState& state, const std::string& key) {
  const auto context = co_await enhance_level(state);
  auto title = co_await plex_item(state, key);
  if (!title) co_return tl::unexpected(title.error());
  std::vector<dto::Record> records;
  std::optional<std::uint64_t> section = title->library_section_id;
  // Unlike the folder way, a parent that cannot be fetched fails the whole answer.
  for (const auto& parent_key : parent_keys(*title)) {
    auto parent = co_await plex_item(state, parent_key);
    if (!parent) co_return tl::unexpected(parent.error());
    // The title's own section id wins; a parent's is taken just when nothing before it had one.
    if (!section) section = parent->library_section_id;
    records.push_back(dto::item(context, *parent));
  }
  if (section) {
    auto sections = co_await plex_sections(state);
    if (!sections) co_return tl::unexpected(sections.error());
    // The id is a number and section keys are text, so 7 is compared as "7". If no section
    // matches, the answer still succeeds, without a library record.
    const std::string wanted = std::to_string(*section);
    for (const auto& s : *sections) {
      if (s.key != wanted) continue;
      records.push_back(dto::library(context.server_id, s.key, s.title, s.type, s.home_video));
      break;
    }
  }
  co_return array_of(std::move(records));
}

}  // namespace

// The order is nearest first: an episode with parent 20 and grandparent 10 gives "20", "10". A
// season gives its parent alone, and other types give an empty list, so a movie has just its
// library above it.
std::vector<std::string> parent_keys(const plex::Metadata& title) {
  std::vector<std::string> keys;
  if (title.type == "season") {
    if (title.parent_rating_key) keys.push_back(*title.parent_rating_key);
  } else if (title.type == "episode") {
    if (title.parent_rating_key) keys.push_back(*title.parent_rating_key);
    if (title.grandparent_rating_key) keys.push_back(*title.grandparent_rating_key);
  }
  return keys;
}

asio::awaitable<Answer> ancestors(const api::ApiState& state, std::string id) {
  const auto key = dto::parse_id(id);
  if (key) {
    if (const auto folder = folder_key_of(*key))
      co_return co_await folder_ancestors(state, *folder);
  }
  // Supplies the not-found error for an id that did not parse; one that parsed as another kind,
  // such as a library, is refused by the Item check below.
  const auto title = item_key(id);
  if (!title) co_return tl::unexpected(title.error());
  const auto* item = title->get<dto::ItemKey::Item>();
  if (item == nullptr) co_return tl::unexpected(ApiError::not_found("no such item"));
  co_return co_await plex_ancestors(state, item->key);
}

asio::awaitable<http::Response> ancestors_route(const api::ApiState& state, http::Request& req) {
  auto body = ancestors(state, path_id(req.params));
  auto answer = co_await std::move(body);
  if (!answer) co_return std::move(answer.error()).into_response();
  co_return json_answer(*answer);
}

}  // namespace keel::server::jellyfin::more
