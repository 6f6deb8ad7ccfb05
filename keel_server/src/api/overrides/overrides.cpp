/*
 * Stores a title's overrides in the library and answers with the overrides in force afterwards.
 * The HTTP handler turns the body into a record and hands it to the storing coroutine, which
 * checks the id, applies the change on a blocking call and reads the result back from a snapshot.
 */
#include "keel/server/api/overrides.hpp"

#include "../blocking.hpp"
#include "keel/core/dto/ids.hpp"
#include "keel/core/json.hpp"
#include "keel/server/api/json_body.hpp"

namespace keel::server::api::overrides {

namespace {
namespace asio = boost::asio;
namespace http = transport::http;
}  // namespace

asio::awaitable<tl::expected<core::dto::Overrides, ApiError>> store_overrides(
    std::shared_ptr<LibraryPort> library, std::string item_id, core::dto::Overrides overrides) {
  const auto id = core::dto::ItemId::parse(item_id);
  if (!id) co_return tl::unexpected(ApiError(ErrorCode::BadRequest, "malformed item id"));
  if (!library) co_return tl::unexpected(ApiError(ErrorCode::Internal, "internal error"));
  if (library->snapshot()->item(*id) == nullptr) {
    co_return tl::unexpected(ApiError::not_found("no such item"));
  }

  // The closure holds its own library pointer and the observation, so it does not lean on the
  // coroutine's locals while it runs elsewhere. It is mutable because it moves the observation
  // out, which makes it good for one call.
  auto change = [library, obs = core::library::Observation(
                              core::library::SetOverrides{*id, std::move(overrides)})]() mutable {
    return library->apply(std::move(obs));
  };
  auto applied = co_await detail::run_blocking(std::move(change));
  // There are two layers of failure: the outer one means the blocking call gave no result, the
  // inner one is the library's own error.
  if (!applied) co_return tl::unexpected(ApiError(ErrorCode::Internal, "internal error"));
  if (!*applied) co_return tl::unexpected(ApiError::from_core(applied->error()));

  // The snapshot that came with the change is preferred; the library's current one is the
  // fallback.
  auto snapshot = (*applied)->snapshot ? (*applied)->snapshot : library->snapshot();
  const core::dto::ItemRecord* item = snapshot->item(*id);
  // A title that vanished meanwhile (regrouped, split, its files gone) has no overrides in
  // force; echoing the request back would claim they were stored.
  if (item == nullptr) co_return tl::unexpected(ApiError::not_found("no such item"));
  co_return item->overrides.value_or(core::dto::Overrides{});
}

asio::awaitable<http::Response> put_overrides(const ApiState& state, http::Request& req) {
  auto body = read_json_document(req);
  if (!body) co_return std::move(body.error());
  auto overrides = core::dto::Overrides::try_from(*body);
  if (!overrides) co_return unfit_json_body(overrides.error());
  auto stored = co_await store_overrides(
      state.library, std::string(req.param("item_id").value_or("")), std::move(*overrides));
  if (!stored) co_return std::move(stored.error()).into_response();
  co_return http::Response::json(core::json::write_compact(core::dto::to_json(*stored)));
}

}  // namespace keel::server::api::overrides
