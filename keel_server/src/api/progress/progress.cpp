/*
 * Reads and stores playback positions for library titles. A PUT body passes through read_request,
 * which checks its JSON shape, and then store_position, which checks the values, hands the change
 * to the library and reads the result back to learn whether it was kept. A GET writes the
 * library's whole progress map as one JSON object.
 */
#include "keel/server/api/progress.hpp"

#include <cmath>

#include "../blocking.hpp"
#include "keel/core/dto/ids.hpp"
#include "keel/core/library/progress.hpp"
#include "keel/server/api/json_body.hpp"

namespace keel::server::api::progress {

namespace {

namespace asio = boost::asio;
namespace json = core::json;
namespace http = transport::http;
using core::dto::ProgressRecord;

constexpr const char* kPartsChanged =
    "the parts of this title changed; refresh the library and send the position again";

ApiError bad_request(std::string message) {
  return ApiError(ErrorCode::BadRequest, std::move(message));
}

// The stored record is the one sent, stamped by the library.
bool same_position(const ProgressRecord& stored, const ProgressRecord& sent) {
  return stored.position_sec == sent.position_sec && stored.duration_sec == sent.duration_sec &&
         stored.finished == sent.finished && stored.part_ids == sent.part_ids;
}

// Pairs each part id with its duration, in the item's own order, and leaves the decision to the
// core library's rule.
bool fits_title(const ProgressRecord& record, const core::dto::ItemRecord& item) {
  std::vector<core::library::ProgressPart> parts;
  parts.reserve(item.parts.size());
  for (const auto& p : item.parts) parts.push_back({p.id, p.duration_sec});
  return core::library::progress_fits(record, parts);
}

}  // namespace

// Only position_sec and part_ids are required, and a repeated field is an error. Ranges are not
// checked here: a position of -5 passes and is refused by store_position.
tl::expected<ProgressRecord, std::string> read_request(const json::Value& value) {
  ProgressRecord r;
  auto ok = json::ObjectReader("ProgressRecord")
                .required("position_sec", json::into(r.position_sec, json::get_f64))
                .optional("duration_sec", json::into_optional(r.duration_sec, json::get_f64))
                .optional("finished", json::into(r.finished, json::get_bool))
                .optional("updated_ms", json::into(r.updated_ms, json::get_i64))
                .required("part_ids", json::into(r.part_ids,
                                                 [](const json::Value& v) {
                                                   return json::get_array(
                                                       v, core::dto::PartId::from_json);
                                                 }))
                .reject_duplicates()
                .read(value);
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return r;
}

// Checks run from the id to the item to the values, so an unknown item is reported as not found
// even if the position is bad too. The library pointer is held by value, which keeps the library
// alive across the wait.
asio::awaitable<tl::expected<ProgressRecord, ApiError>> store_position(
    std::shared_ptr<LibraryPort> library, std::string item_id, ProgressRecord record) {
  const auto id = core::dto::ItemId::parse(item_id);
  if (!id) co_return tl::unexpected(bad_request("malformed item id"));
  if (!library) co_return tl::unexpected(ApiError(ErrorCode::Internal, "internal error"));
  const auto snapshot = library->snapshot();
  if (snapshot->item(*id) == nullptr) co_return tl::unexpected(ApiError::not_found("no such item"));
  if (!std::isfinite(record.position_sec) || record.position_sec < 0.0) {
    co_return tl::unexpected(
        bad_request("position_sec must be a finite number of seconds, zero or more"));
  }
  // Written as a negated condition so that NaN, infinity, zero and negative numbers all fail; an
  // absent duration is accepted.
  if (record.duration_sec && !(std::isfinite(*record.duration_sec) && *record.duration_sec > 0.0)) {
    co_return tl::unexpected(
        bad_request("duration_sec must be a positive number of seconds or null"));
  }
  if (record.part_ids.empty()) {
    co_return tl::unexpected(bad_request("part_ids must name the parts the position refers to"));
  }

  auto change = [library, obs = core::library::Observation(core::library::SetProgress{
                              record, *id})]() mutable { return library->apply(std::move(obs)); };
  auto applied = co_await detail::run_blocking(std::move(change));
  // The outer result tells whether the blocking job ran, the inner one whether the library
  // accepted the change. Even an accepted change may not have been stored, so the map is read
  // again below.
  if (!applied) co_return tl::unexpected(ApiError(ErrorCode::Internal, "internal error"));
  if (!*applied) co_return tl::unexpected(ApiError::from_core(applied->error()));

  const ProgressMap positions = library->progress();
  const auto stored = positions.find(*id);
  if (stored == positions.end()) co_return tl::unexpected(bad_request(kPartsChanged));
  // A refused position leaves an older one in place; answering that one would tell the client
  // its position was kept. Unless a later request replaced ours meanwhile (our record fits the
  // title), that is the same refusal.
  if (!same_position(stored->second, record)) {
    // A new snapshot is needed, because the parts may have changed since the one taken before the
    // write. Say 120 was sent and 90 is stored: if the sent record still fits the title, a later
    // request is taken to have replaced it and 90 is returned; if it does not fit, the client is
    // told the parts changed.
    const auto now = library->snapshot();
    const auto* item = now->item(*id);
    if (item == nullptr || !fits_title(record, *item)) {
      co_return tl::unexpected(bad_request(kPartsChanged));
    }
  }
  co_return stored->second;
}

asio::awaitable<http::Response> get_progress(const ApiState& state, http::Request&) {
  if (!state.library) co_return ApiError(ErrorCode::Internal, "internal error").into_response();
  const ProgressMap positions = state.library->progress();
  std::string out;
  // A rough size to avoid repeated growth: ten positions reserve 1344 bytes. Longer output still
  // works, as the string grows.
  out.reserve(64 + positions.size() * 128);
  json::Writer w(out);
  // The result has the form {"items":{id:record}}, and with no positions items is an empty object.
  w.begin_object().key("items").begin_object();
  for (const auto& [id, record] : positions) w.key(id.text()).value(core::dto::to_json(record));
  w.end_object().end_object();
  co_return http::Response::json(std::move(out));
}

asio::awaitable<http::Response> put_progress(const ApiState& state, http::Request& req) {
  auto body = read_json_document(req);
  // The error of read_json_document is already a finished response, unlike those of read_request
  // and store_position, which still have to be turned into one.
  if (!body) co_return std::move(body.error());
  auto record = read_request(*body);
  if (!record) co_return unfit_json_body(record.error());
  // A missing item_id becomes an empty string and is left to the id check in store_position. The
  // answer is the stored record, with the library's stamp, not the one sent.
  auto stored = co_await store_position(
      state.library, std::string(req.param("item_id").value_or("")), std::move(*record));
  if (!stored) co_return std::move(stored.error()).into_response();
  co_return http::Response::json(json::write_compact(core::dto::to_json(*stored)));
}

}  // namespace keel::server::api::progress
