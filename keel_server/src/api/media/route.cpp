/*
 * Answers GET and HEAD for a media part. served_part checks the ids and looks the part up in a
 * library snapshot, outside_folders may refuse it, then the bytes come from the OpenCache or a
 * fresh open_media_blocking, and file_response builds the answer. Work that may wait for the disk
 * hops to the blocking pool and returns to the caller's executor before a new source is cached or
 * the response is built.
 */
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "keel/core/dto/ids.hpp"
#include "keel/server/api/fence.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/api/outside_folders.hpp"
#include "keel/server/library_port.hpp"

namespace keel::server::api::media {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using core::dto::ServingMode;

// The order of a and b is the caller's preference: a pending part puts its state detail first, an
// unsupported one its playable reason.
std::string detail_or(const keel::core::OptText& a, const keel::core::OptText& b,
                      std::string_view fallback) {
  if (a) return presentable(*a);
  if (b) return presentable(*b);
  return std::string(fallback);
}

std::int64_t now_ms(const ApiState& state) {
  if (state.clock) return state.clock->monotonic_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<http::Response> media_answer(const ApiState& state, http::Request& req,
                                             http::Method method) {
  auto env = state.library ? FileEnv::of(state) : std::nullopt;
  if (!env) co_return ApiError(ErrorCode::Internal, "internal error").into_response();
  const auto snapshot = state.library->snapshot();
  auto part = served_part(*snapshot, env->policy.get(), req.param("item_id").value_or(""),
                          req.param("part_id").value_or(""));
  if (!part) co_return std::move(part.error()).into_response();
  // The dereference relies on served_part having already refused a part id that does not parse.
  if (auto refused = outside_folders(
          state, *snapshot, *core::dto::PartId::parse(req.param("part_id").value_or("")))) {
    co_return std::move(*refused).into_response();
  }

  // A client's ranges of one part come in a row: the part opened and checked for the last one
  // serves the next without the trip to the blocking pool.
  OpenCache* cache = state.opened_media.get();
  // Taken before any opening, so the time an open takes counts towards the entry's age in the
  // cache.
  const std::int64_t now = now_ms(state);
  tl::expected<OpenedMedia, ApiError> opened =
      tl::unexpected(ApiError(ErrorCode::Internal, "internal error"));
  std::shared_ptr<const core::RangeSource> kept;
  if (cache != nullptr) kept = cache->find(part->file, part->mode, env->policy, now);
  const auto* fenced = dynamic_cast<const fence::FencedSource*>(kept.get());
  // A kept source is used directly unless its path check is due. In the other branch a non-null
  // kept therefore always has a non-null fenced, which the check_unchanged call relies on.
  if (kept && (fenced == nullptr || !fenced->path_check_due())) {
    opened = OpenedMedia{std::move(kept), {}};
  } else {
    // Opening touches the disk, and so does the look at a kept file's path: run them on the
    // blocking pool, then come back.
    bool reopened = false;
    auto home = co_await asio::this_coro::executor;
    // Bound to the pool: a post to it with a bare use_awaitable resumes on the caller's own
    // executor, so the work would stay on this thread.
    co_await asio::post(asio::bind_executor(blocking_pool(), asio::use_awaitable));
    // An exception becomes an error value here, so the coroutine still hops back to its home
    // executor before it answers.
    try {
      if (kept && fenced->check_unchanged()) {
        opened = OpenedMedia{kept, {}};
      } else {
        if (kept) cache->drop(kept);
        reopened = true;
        opened = open_media_blocking(*env, part->file, part->mode);
      }
    } catch (const std::exception&) {
      opened = tl::unexpected(ApiError(ErrorCode::Internal, "internal error"));
    }
    co_await asio::post(home, asio::use_awaitable);
    if (!opened) co_return std::move(opened.error()).into_response();
    // A kept source that only passed its path check is not stored again: keep would reset its
    // opening time and let it outlive kFreshMs.
    if (reopened && cache != nullptr) {
      cache->keep(part->file, part->mode, env->policy, now, *opened);
    }
  }

  const FileAnswer answer{part->file.etag, part->file.mime, std::nullopt};
  auto res = file_response(std::move(opened->source), answer, method, req.headers);
  if (!res) co_return std::move(res.error()).into_response();
  co_return std::move(*res);
}

}  // namespace

// The limit is 200 characters, not bytes, so up to 800 bytes may come out. Each control character
// becomes one space and still counts.
std::string presentable(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < 200;) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the sequence length: 0xC3 shifted right by 5 is 6, so
    // two bytes; 0xE2 shifted by 4 is 14, so three. A stray continuation byte counts as one
    // character.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, so ch[1] below is read only
    // when it exists.
    if (i + n > text.size()) n = 1;
    const std::string_view ch = text.substr(i, n);
    // C1 controls are U+0080..U+009F: C2 80..C2 9F in UTF-8.
    const bool control = (n == 1 && (c < 0x20 || c == 0x7F)) ||
                         (n == 2 && c == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F);
    if (control) {
      out += ' ';
    } else {
      out.append(ch);
    }
    i += n;
    ++chars;
  }
  return out;
}

tl::expected<ServedPart, ApiError> served_part(const core::library::LibrarySnapshot& snapshot,
                                               const core::PathPolicy* policy,
                                               std::string_view item_id, std::string_view part_id) {
  if (!core::dto::ItemId::parse(item_id)) {
    return tl::unexpected(ApiError(ErrorCode::BadRequest, "malformed item id"));
  }
  const auto pid = core::dto::PartId::parse(part_id);
  if (!pid) return tl::unexpected(ApiError(ErrorCode::BadRequest, "malformed part id"));
  const auto found = snapshot.find_part(*pid);
  if (!found) return tl::unexpected(ApiError::not_found("no such part"));
  const auto* entry = snapshot.part_entry(*pid);
  const core::library::MediaSource* media = entry && entry->media ? &*entry->media : nullptr;
  const auto& part = *found->part;
  const auto mode = part.playable.mode;
  switch (mode) {
    case ServingMode::Pending:
      return tl::unexpected(
          ApiError(ErrorCode::NotReady,
                   "this part is not ready yet: " +
                       detail_or(part.state_detail, part.playable.reason, "being prepared")));
    // An unsupported part that has a file is still served, and unpatched, since
    // open_media_blocking patches only in Patched mode. Without a file the client gets the reason
    // instead.
    case ServingMode::Unsupported:
      if (!media) {
        return tl::unexpected(
            ApiError(ErrorCode::NotReady,
                     "this part cannot be played: " +
                         detail_or(part.playable.reason, part.state_detail, "no reason given")));
      }
      break;
    default:
      if (!media) {
        return tl::unexpected(ApiError(ErrorCode::NotReady, "this part has no playable file yet"));
      }
  }
  return ServedPart{ServedFile::of(*media, policy), mode};
}

asio::awaitable<http::Response> get_media(const ApiState& state, http::Request& req) {
  co_return co_await media_answer(state, req, http::Method::Get);
}

asio::awaitable<http::Response> head_media(const ApiState& state, http::Request& req) {
  co_return co_await media_answer(state, req, http::Method::Head);
}

}  // namespace keel::server::api::media
