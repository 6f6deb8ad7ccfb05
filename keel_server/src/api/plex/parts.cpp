/*
 * Relays a media part from Plex to the player, whole or by range. The handler reads an optional
 * mark from the query and builds the callback that reports a cut read; an inner step then looks up
 * the part's key in the hub, fetches it and wraps the body in a relay stream. The hub must already
 * know the key, so a title has to be read before its parts.
 */
#include "keel/server/api/plex/parts.hpp"

#include <functional>
#include <utility>

#include "keel/core/num.hpp"
#include "keel/server/api/part_reads.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/plex/relay.hpp"
#include "keel/server/plex/hub.hpp"

namespace keel::server::api::plex {
namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using server::plex::PlexError;

}  // namespace

// Takes plain digits, at most 20 of them, the length of the largest 64-bit value
// 18446744073709551615. Whether a 20-digit number fits is left to parse_u64.
std::optional<std::uint64_t> part_id(std::string_view segment) noexcept {
  if (segment.empty() || segment.size() > 20 ||
      segment.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto n = core::num::parse_u64(segment);
  if (!n) return std::nullopt;
  return *n;
}

namespace {

// The answer; `on_cut` goes with the relayed body.
asio::awaitable<http::Response> relayed(const ApiState& state, http::Request& req,
                                        std::function<void(ReadCut)> on_cut) {
  const auto id = part_id(req.param("part").value_or(""));
  if (!id) co_return ApiError(ErrorCode::BadRequest, "malformed part id").into_response();
  if (!state.plex) co_return plex_error(PlexError::not_linked()).into_response();
  const auto key = state.plex->part_key(*id);
  if (!key) co_return ApiError::not_found("read the title before its parts").into_response();

  const bool head = req.method == http::Method::Head;
  std::optional<std::string> range;
  if (auto r = req.headers.get("Range")) range = std::string(*r);
  // Range goes upstream as received, so the slice is worked out there and the headers copied below
  // describe it.
  auto answer = co_await state.plex->fetch(head ? "HEAD" : "GET", *key, std::move(range));
  if (!answer) co_return plex_error(answer.error()).into_response();
  const unsigned status = answer->status;
  if ((status < 200 || status > 299) && status != 416) {
    co_return plex_error(PlexError::status_of(status)).into_response();
  }

  // A 416 is relayed like a success: the player reads the file's length from its
  // Content-Range, and the body is Plex's own.
  http::Response res;
  res.status = status;
  res.headers.set("Accept-Ranges", "bytes");
  res.headers.set("Cache-Control", "no-store");
  for (const char* name : {"Content-Type", "Content-Length", "Content-Range"}) {
    if (auto v = answer->header(name)) res.headers.set(name, std::string(*v));
  }
  if (head) co_return res;  // the upstream answer is dropped unread
  // A missing or malformed length gives nullopt, and the relay then cannot tell an early end from
  // a complete body.
  const auto length = content_length(answer->header("Content-Length"));
  res.body = http::Body::stream(relay_body(std::move(answer->body), length, {}, std::move(on_cut)));
  co_return res;
}

}  // namespace

asio::awaitable<http::Response> part_file(const ApiState& state, http::Request& req) {
  // A read for one of this server's own ffmpeg runs: the run learns whether it was cut.
  std::optional<std::uint64_t> mark;
  if (const auto query = req.query()) mark = read_mark(*query);
  std::function<void(ReadCut)> on_cut;
  if (mark && state.part_reads) {
    on_cut = [reads = state.part_reads, m = *mark](ReadCut why) { reads->cut(m, why); };
  }
  // Passes a copy of `on_cut`, because the check after the await still needs one.
  auto relaying = relayed(state, req, on_cut);
  http::Response res = co_await std::move(relaying);
  // A refused read never gets a relay body that could report the cut, so it is reported here. A
  // 416 is left out because its body is relayed.
  if (on_cut && (res.status < 200 || res.status > 299) && res.status != 416) {
    on_cut(ReadCut::Refused);
  }
  co_return res;
}

}  // namespace keel::server::api::plex
