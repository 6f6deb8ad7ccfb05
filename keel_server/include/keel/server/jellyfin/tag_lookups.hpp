#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/server/api/error.hpp"
#include "keel/server/plex/map/remembered.hpp"
#include "keel/server/plex/model/container.hpp"

namespace keel::server::api {
struct ApiState;
}

/// The persons, genres and studios of the linked Plex server by the ids this API gives them.
/// Person and studio ids carry no section, so a lookup asks the names the Plex hub remembers
/// and falls back to the tag lists of every video section. Nothing is kept here.
namespace keel::server::jellyfin::more {

/// The name of a person kind's Plex tag list: "actor", "director", "writer".
std::string_view plex_list_name(plex::PersonKind kind) noexcept;

/// The tag id of a tag list entry: the digits after the key's last "=" or "/" (the whole key
/// without either), one leading "+" allowed; none for anything else or beyond 64 bits.
std::optional<std::uint64_t> tag_id(const plex::Directory& entry);

/// A section's tag list of `kind` ("genre", "studio", "actor", "director", "writer"), at most
/// 2000 entries; Plex failures as `plex_error`.
boost::asio::awaitable<tl::expected<std::vector<plex::Directory>, api::ApiError>> section_tags(
    const api::ApiState& state, std::string section_key, std::string_view kind);

/// The person of a person key (tag id x 4 + kind): remembered, else found in the first video
/// section whose list of that kind holds the tag id (and then remembered); 404 "no such
/// person" when none does.
boost::asio::awaitable<tl::expected<plex::PersonEntry, api::ApiError>> person(
    const api::ApiState& state, std::uint64_t person_key);

/// The studio of a studio number: remembered, else every video section's studio list is read
/// (every name remembered) and asked again; 404 "no such studio" when still unknown.
boost::asio::awaitable<tl::expected<std::string, api::ApiError>> studio(
    const api::ApiState& state, std::uint64_t studio_number);

}  // namespace keel::server::jellyfin::more
