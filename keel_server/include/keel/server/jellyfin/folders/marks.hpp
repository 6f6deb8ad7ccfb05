#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/library/observation.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/api/state.hpp"

/// A user's marks on folder titles (favourite, rating, track choice), their played state as
/// stored positions, and which library titles a TV may list.
namespace keel::server::jellyfin::folders {

/// Applies one mark change (`SetFavorite`, `SetRating`, `SetTracks`) to the library on the
/// blocking pool. A refusal is logged ("a title's mark was not saved") and not reported: the
/// caller's answer does not depend on it.
boost::asio::awaitable<void> save_mark(const api::ApiState& state,
                                       core::library::Observation change);

/// The favourite mark of a title key. The library keeps marks of folder title ids; a key of
/// another kind is refused by it and logged as not saved.
boost::asio::awaitable<void> set_favorite(const api::ApiState& state, std::string_view key,
                                          bool favorite);
/// The rating mark of a title key (10 a like, 2 a dislike); none clears it.
boost::asio::awaitable<void> set_likes(const api::ApiState& state, std::string_view key,
                                       std::optional<double> rating);

/// Stores one title's position: `position_sec` and `finished` as given, its duration when
/// known and above 0, the ids of all its parts in part order.
boost::asio::awaitable<tl::expected<void, api::ApiError>> mark_title_played(
    const api::ApiState& state, const core::dto::ItemRecord& title, double position_sec,
    bool finished);

/// Marks each title played (at its duration, else 0, finished) or unplayed (0, not finished),
/// one after another; stops at the first failure and returns it, the titles before it staying
/// marked. `titles` are those behind the client's key: the title, or a show's or season's
/// episodes.
boost::asio::awaitable<tl::expected<void, api::ApiError>> set_played(
    const api::ApiState& state, std::span<const core::dto::ItemRecord> titles, bool played);

/// Whether a TV may list the title: it plays off the headset, is no short clip, and its
/// picture is neither stereo nor immersive.
bool tv_lists(const core::library::LibrarySnapshot& snapshot, const core::dto::ItemRecord& item);

}  // namespace keel::server::jellyfin::folders
