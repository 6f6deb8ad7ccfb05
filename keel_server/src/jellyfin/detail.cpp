/*
 * Builds the detailed record for one id, whatever kind of thing the id names. The id is parsed
 * into a key, and the key's kind picks the source: Plex for items, libraries, genres, people and
 * studios, the local folder records for folder titles, shows and seasons, and fixed records for
 * the two folder libraries. One item context, made first, is passed to the helpers. An id that
 * does not parse or has an unhandled kind ends in the same not-found error.
 */
#include "keel/server/jellyfin/detail.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "keel/server/api/plex/subtitles.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/item.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/folders/library_records.hpp"
#include "keel/server/jellyfin/folders/media_sources.hpp"
#include "keel/server/jellyfin/lookups.hpp"
#include "keel/server/jellyfin/playlists.hpp"
#include "keel/server/jellyfin/tag_lookups.hpp"

namespace keel::server::jellyfin {

namespace asio = boost::asio;
namespace http = transport::http;
using api::ApiError;
using Answer = tl::expected<dto::Record, ApiError>;
using Key = dto::ItemKey;

namespace {

asio::awaitable<Answer> plex_title(const api::ApiState& state, const dto::ItemContext& context,
                                   const std::string& key) {
  auto title = co_await plex_item(state, key);
  if (!title) co_return tl::unexpected(title.error());
  // Subtitles are warmed ahead for titles that may be played as TV streams. Nothing is awaited or
  // checked here, so the answer does not depend on how it goes.
  if (offers_tv_streams(context.level)) {
    api::plex::warm_subtitles(state, *title, co_await asio::this_coro::executor);
  }
  co_return dto::item(context, *title, true);
}

asio::awaitable<Answer> section(const api::ApiState& state, const dto::ItemContext& context,
                                const std::string& key) {
  auto sections = co_await plex_sections(state);
  if (!sections) co_return tl::unexpected(sections.error());
  for (const auto& s : *sections) {
    if (s.key == key)
      co_return dto::library(context.server_id, s.key, s.title, s.type, s.home_video);
  }
  co_return tl::unexpected(ApiError::not_found("no such library"));
}

asio::awaitable<Answer> genre(const api::ApiState& state, const dto::ItemContext& context,
                              std::uint64_t tag) {
  auto sections = co_await plex_sections(state);
  if (!sections) co_return tl::unexpected(sections.error());
  // Tags are listed by section, so the genre is searched for section by section and the first
  // match ends the walk. A section whose tags cannot be read ends it too, with that error, even if
  // a later section has the genre.
  for (const auto& s : *sections) {
    auto tags = co_await more::section_tags(state, s.key, "genre");
    if (!tags) co_return tl::unexpected(tags.error());
    for (const auto& entry : *tags) {
      if (more::tag_id(entry) == tag) {
        co_return dto::named(context.server_id, dto::genre_id(tag), entry.title, "Genre", false);
      }
    }
  }
  co_return tl::unexpected(ApiError::not_found("no such genre"));
}

asio::awaitable<Answer> folder_title(const api::ApiState& state, const dto::ItemContext& context,
                                     const std::string& key) {
  const auto door = folders::Door::of(state);
  // The pointer leads into the library held by `door`, which therefore has to stay in this
  // coroutine's frame across the await below.
  const auto* title = door.library->title(key);
  if (title == nullptr) co_return tl::unexpected(ApiError::not_found("no such item"));
  const auto record = co_await folders::subtitle_record(state, door, *title);
  co_return dto::item(context, record, true);
}

}  // namespace

// No level, or one that is off, gives false. A shader level gives its own tv flag, and any other
// level gives true.
bool offers_tv_streams(const std::optional<enhancer::EnhanceLevel>& level) noexcept {
  if (!level || level->is_off()) return false;
  return !level->is_shader() || level->shader.tv;
}

asio::awaitable<Answer> item_detail(const api::ApiState& state, std::string id) {
  // The helpers take this by reference. That holds because each of them is awaited to its end
  // before this coroutine returns.
  const auto context = co_await enhance_level(state);
  const auto key = dto::parse_id(id);
  const auto missing = [] { return tl::unexpected(ApiError::not_found("no such item")); };
  if (!key) co_return missing();
  if (const auto* t = key->get<Key::Item>()) co_return co_await plex_title(state, context, t->key);
  if (const auto* s = key->get<Key::PlexLibrary>()) {
    co_return co_await section(state, context, s->key);
  }
  if (key->get<Key::FolderLibrary>() != nullptr) co_return folders::library(context.server_id);
  if (key->get<Key::ShowsLibrary>() != nullptr) co_return folders::shows_library(context.server_id);
  if (const auto* t = key->get<Key::FolderTitle>()) {
    co_return co_await folder_title(state, context, t->key);
  }
  // Shows and seasons share one path. A key holds a single kind, so at most one of the two lines
  // sets the value; unlike a folder title, no subtitle step is needed.
  std::optional<std::string> folder_key;
  if (const auto* s = key->get<Key::FolderShow>()) folder_key = s->key;
  if (const auto* s = key->get<Key::FolderSeason>()) folder_key = s->key;
  if (folder_key) {
    const auto record = folders::Door::of(state).record(*folder_key);
    if (!record) co_return missing();
    co_return dto::item(context, *record, true);
  }
  if (const auto* p = key->get<Key::Person>()) {
    // The same key serves the lookup and the id in the answer, so the client gets back an id that
    // leads here again.
    const auto person_key = plex::person_key(p->tag, p->role);
    auto person = co_await more::person(state, person_key);
    if (!person) co_return tl::unexpected(person.error());
    co_return dto::named(context.server_id, dto::person_id(person_key), person->name, "Person",
                         person->thumb.has_value());
  }
  if (const auto* g = key->get<Key::Genre>()) co_return co_await genre(state, context, g->tag);
  if (const auto* s = key->get<Key::Studio>()) {
    // The id carries just a hash of the studio, so its name has to be looked up before a record
    // can be made.
    auto name = co_await more::studio(state, s->hash);
    if (!name) co_return tl::unexpected(name.error());
    co_return dto::named(context.server_id, dto::studio_id(*name), *name, "Studio", false);
  }
  // Reached by keys of a kind that none of the branches above takes.
  co_return missing();
}

asio::awaitable<http::Response> item_detail_route(const api::ApiState& state, http::Request& req) {
  auto body = item_detail(state, more::path_id(req.params));
  auto answer = co_await std::move(body);
  if (!answer) co_return std::move(answer.error()).into_response();
  co_return json_answer(*answer);
}

}  // namespace keel::server::jellyfin
