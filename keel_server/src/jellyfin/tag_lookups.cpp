/*
 * Turns the person and studio numbers that clients send back into names, using Plex's tag lists.
 * Both lookups ask the hub's remembered facts first and read the lists section by section only on
 * a miss, storing what they find for the next call. A section that cannot be read ends the lookup
 * with that section's error.
 */
#include "keel/server/jellyfin/tag_lookups.hpp"

#include <utility>

#include "keel/core/num.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/lookups.hpp"
#include "keel/server/plex/hub.hpp"

namespace keel::server::jellyfin::more {

namespace asio = boost::asio;
using api::ApiError;

// The word becomes the last path part of the list request in section_tags. The return after the
// switch covers a value outside the three named kinds.
std::string_view plex_list_name(plex::PersonKind kind) noexcept {
  switch (kind) {
    case plex::PersonKind::Cast:
      return "actor";
    case plex::PersonKind::Director:
      return "director";
    case plex::PersonKind::Writer:
      return "writer";
  }
  return "actor";
}

// Takes the digits after the last "=" or "/": a key ending in "actor=123" gives 123, and a bare
// "456" is parsed whole.
std::optional<std::uint64_t> tag_id(const plex::Directory& entry) {
  std::string_view digits = entry.key;
  if (const auto cut = digits.find_last_of("=/"); cut != std::string_view::npos) {
    digits.remove_prefix(cut + 1);
  }
  const auto n = core::num::parse_u64(digits);
  if (!n) return std::nullopt;
  return *n;
}

// Asks for entries 0 to 1999 in a single request; no further page is read. The kind is only a
// view, so its text must live until the awaitable has run; the callers here pass literals.
asio::awaitable<tl::expected<std::vector<plex::Directory>, ApiError>> section_tags(
    const api::ApiState& state, std::string section_key, std::string_view kind) {
  if (!state.plex) co_return tl::unexpected(api::plex::plex_error(plex::PlexError::not_linked()));
  auto listed =
      co_await state.plex->container("/library/sections/" + section_key + "/" + std::string(kind) +
                                     "?X-Plex-Container-Start=0&X-Plex-Container-Size=2000");
  if (!listed) co_return tl::unexpected(api::plex::plex_error(listed.error()));
  co_return std::move(listed->directories);
}

asio::awaitable<tl::expected<plex::PersonEntry, ApiError>> person(const api::ApiState& state,
                                                                  std::uint64_t person_key) {
  if (state.plex) {
    if (auto known = state.plex->facts().person(person_key)) co_return std::move(*known);
  }
  // The low two bits hold the kind and the rest is the tag number: 229 is 57 * 4 + 1, so kind 1
  // and tag 57. The value 3 stands for no kind and is refused before the cast.
  const std::uint64_t low = person_key & 3u;
  const std::uint64_t tag = person_key >> 2;
  if (low == 3) co_return tl::unexpected(ApiError::not_found("no such person"));
  const auto kind = static_cast<plex::PersonKind>(low);
  auto sections = co_await plex_sections(state);
  if (!sections) co_return tl::unexpected(std::move(sections.error()));
  for (const auto& section : *sections) {
    auto tags = co_await section_tags(state, section.key, plex_list_name(kind));
    if (!tags) co_return tl::unexpected(std::move(tags.error()));
    for (const auto& entry : *tags) {
      // An entry whose key has no readable number compares unequal to the tag, so it is passed
      // over.
      if (tag_id(entry) != tag) continue;
      plex::PersonEntry found{entry.title, entry.thumb};
      // state.plex is set here, since section_tags returns an error without it.
      state.plex->facts().remember_person(person_key, found);
      co_return found;
    }
  }
  co_return tl::unexpected(ApiError::not_found("no such person"));
}

// The number is not compared with the entries themselves. Each title is given to remember_studio,
// and the facts are then asked a second time.
asio::awaitable<tl::expected<std::string, ApiError>> studio(const api::ApiState& state,
                                                            std::uint64_t studio_number) {
  if (state.plex) {
    if (auto known = state.plex->facts().studio(studio_number)) co_return std::move(*known);
  }
  auto sections = co_await plex_sections(state);
  if (!sections) co_return tl::unexpected(std::move(sections.error()));
  // Every section is read: a studio's spelling may differ between sections.
  for (const auto& section : *sections) {
    auto tags = co_await section_tags(state, section.key, "studio");
    if (!tags) co_return tl::unexpected(std::move(tags.error()));
    for (const auto& entry : *tags) state.plex->facts().remember_studio(entry.title);
  }
  if (state.plex) {
    if (auto known = state.plex->facts().studio(studio_number)) co_return std::move(*known);
  }
  co_return tl::unexpected(ApiError::not_found("no such studio"));
}

}  // namespace keel::server::jellyfin::more
