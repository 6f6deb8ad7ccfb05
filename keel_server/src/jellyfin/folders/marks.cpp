#include "keel/server/jellyfin/folders/marks.hpp"

#include "api/blocking.hpp"
#include "keel/core/log.hpp"
#include "keel/server/api/progress.hpp"
#include "keel/server/library_port.hpp"
#include "keel/server/platform/title.hpp"

namespace keel::server::jellyfin::folders {

namespace asio = boost::asio;
namespace library = core::library;

asio::awaitable<void> save_mark(const api::ApiState& state, library::Observation change) {
  auto port = state.library;
  if (!port) {
    KEEL_WARN("a title's mark was not saved");
    co_return;
  }
  auto apply = [port, change = std::move(change)]() mutable {
    return port->apply(std::move(change)).has_value();
  };
  auto applying = api::detail::run_blocking(std::move(apply));
  const auto applied = co_await std::move(applying);
  if (!applied || !*applied) KEEL_WARN("a title's mark was not saved");
}

asio::awaitable<void> set_favorite(const api::ApiState& state, std::string_view key,
                                   bool favorite) {
  // Any key: a Plex rating key or a "jf_" key is marked here too.
  auto saving = save_mark(state, library::SetFavorite{std::string(key), favorite});
  co_await std::move(saving);
}

asio::awaitable<void> set_likes(const api::ApiState& state, std::string_view key,
                                std::optional<double> rating) {
  auto saving = save_mark(state, library::SetRating{rating, std::string(key)});
  co_await std::move(saving);
}

asio::awaitable<tl::expected<void, api::ApiError>> mark_title_played(
    const api::ApiState& state, const core::dto::ItemRecord& title, double position_sec,
    bool finished) {
  core::dto::ProgressRecord record;
  record.position_sec = position_sec;
  if (title.duration_sec && *title.duration_sec > 0.0) record.duration_sec = title.duration_sec;
  record.finished = finished;
  record.part_ids.reserve(title.parts.size());
  for (const auto& part : title.parts) record.part_ids.push_back(part.id);
  auto storing = api::progress::store_position(state.library, title.id.text(), std::move(record));
  auto stored = co_await std::move(storing);
  if (!stored) co_return tl::unexpected(std::move(stored.error()));
  co_return tl::expected<void, api::ApiError>{};
}

asio::awaitable<tl::expected<void, api::ApiError>> set_played(
    const api::ApiState& state, std::span<const core::dto::ItemRecord> titles, bool played) {
  for (const auto& title : titles) {
    const double position =
        played && title.duration_sec && *title.duration_sec > 0.0 ? *title.duration_sec : 0.0;
    auto marking = mark_title_played(state, title, position, played);
    auto marked = co_await std::move(marking);
    if (!marked) co_return marked;
  }
  co_return tl::expected<void, api::ApiError>{};
}

bool tv_lists(const library::LibrarySnapshot& snapshot, const core::dto::ItemRecord& item) {
  return snapshot.plays_off_headset(item) && !item.short_clip &&
         !platform::TitleFacts::from_item(item).three_d;
}

}  // namespace keel::server::jellyfin::folders
