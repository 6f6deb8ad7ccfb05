/*
 * Serves a part's external subtitle files for GET and HEAD. The route parses the index, the
 * handler looks the part up in a library snapshot, and the file is opened and read whole on the
 * blocking pool. The bytes then get an entity tag and go through the shared media response code as
 * an in-memory source. One snapshot is used from the first lookup to the read, so an index checked
 * at the start still means the same file later.
 */
#include "keel/server/api/subtitles.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "api/blocking.hpp"
#include "keel/core/library/serving.hpp"
#include "keel/core/log.hpp"
#include "keel/core/num.hpp"
#include "keel/server/api/memory_source.hpp"
#include "keel/server/api/safe_open.hpp"
#include "keel/server/library_port.hpp"

namespace keel::server::api::subtitles {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = transport::http;

// NotReady is answered with status 409.
ApiError too_large() { return {ErrorCode::NotReady, "that subtitle file is too large to serve"}; }

// Does blocking file work, so it belongs on the blocking pool and not on a coroutine's executor.
// Failures come back as an ApiError; the cause of a failed read goes to the log only, while the
// client gets a general message.
tl::expected<SubtitleFile, ApiError> read_blocking(const media::FileEnv& env,
                                                   const fs::path& path) {
  auto opened = safe_open::open_authorized_with(false, false, *env.policy, *env.fs, path);
  if (!opened) return tl::unexpected(safe_open::to_api_error(opened.error()));
  // Refuses early on the size in the metadata; the length of the open file is checked separately
  // below.
  if (opened->metadata.size > kSizeLimit) return tl::unexpected(too_large());
  // The length is the opened descriptor's: a file that grew since its metadata was read is
  // still refused here, before any buffer exists, and never read past it.
  const std::uint64_t len = opened->file->len();
  if (len > kSizeLimit) return tl::unexpected(too_large());
  std::vector<std::uint8_t> content(static_cast<std::size_t>(len), 0);
  // The buffer has exactly the length taken above, so a file that shrank in between makes the
  // exact read fail instead of giving a text padded with zeros.
  if (auto read = opened->file->read_exact_at(0, content); !read) {
    KEEL_WARN("a subtitle file could not be read error={}", read.error().text());
    return tl::unexpected(ApiError(ErrorCode::NotReady, "the subtitle file could not be read"));
  }
  return SubtitleFile{std::move(content), opened->metadata.size, opened->metadata.mtime_ms};
}

asio::awaitable<http::Response> subtitle_route(const ApiState& state, http::Request& req,
                                               http::Method method) {
  const std::string_view index_text = req.param("index").value_or("");
  // The index is parsed before any lookup, so a bad one gets the plain-text 400 even when the part
  // does not exist.
  const auto index = core::num::parse_u32(index_text);
  if (!index) co_return path_rejection("index", index_text);
  co_return co_await subtitle(state, req.param("item_id").value_or(""),
                              req.param("part_id").value_or(""), *index, method, req.headers);
}

}  // namespace

// Answers in plain text, unlike the other failures here, which use the JSON form of ApiError. For
// key "index" and value "x" the text ends in "`index` with value `x` to a `u32`".
http::Response path_rejection(std::string_view key, std::string_view value) {
  return http::Response::with_body(400, "text/plain; charset=utf-8",
                                   "Invalid URL: Cannot parse `" + std::string(key) +
                                       "` with value `" + std::string(value) + "` to a `u32`");
}

// Takes the snapshot and the environment by value, so both live in the coroutine frame while the
// pool works. The snapshot must not be null.
asio::awaitable<tl::expected<SubtitleFile, ApiError>> subtitle_file(
    std::shared_ptr<const core::library::LibrarySnapshot> snapshot, media::FileEnv env,
    core::dto::PartId part_id, std::uint32_t index) {
  if (!snapshot->find_part(part_id)) co_return tl::unexpected(ApiError::not_found("no such part"));
  const auto* entry = snapshot->part_entry(part_id);
  // The index counts from zero, so with two subtitles 0 and 1 are valid and 2 is not found.
  if (entry == nullptr || index >= entry->subtitles.size()) {
    co_return tl::unexpected(ApiError::not_found("no such subtitle"));
  }
  const fs::path path = entry->subtitles[index];
  // Captures by reference, which works because this coroutine stays suspended, with env and path
  // in its frame, until the pool has finished.
  const auto read = [&] { return read_blocking(env, path); };
  co_return co_await detail::on_blocking_pool(read);
}

// Joins size, modification time and a digest of the content. Size 120 and time 5000 give
// "sub-120-5000-" followed by the digest, all inside the double quotes an entity tag needs. The
// digest makes the tag change when a file is rewritten with the same size and time.
std::string subtitle_etag(std::span<const std::uint8_t> content, std::uint64_t size,
                          std::int64_t modified_ms) {
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  return "\"sub-" + std::to_string(size) + "-" + std::to_string(modified_ms) + "-" +
         core::library::digest8(text) + "\"";
}

// Only "vtt" is told apart; every other format is labelled as SubRip.
std::string_view subtitle_content_type(std::string_view format) noexcept {
  return format == "vtt" ? "text/vtt" : "application/x-subrip";
}

// The item id is ignored: the part id and index alone choose the file. Checks run from cheap to
// costly, and the file is read only after the part and index are known to exist.
asio::awaitable<http::Response> subtitle(const ApiState& state, std::string_view /*item_id*/,
                                         std::string_view part_id, std::uint32_t index,
                                         http::Method method, const http::Headers& headers) {
  const auto pid = core::dto::PartId::parse(part_id);
  if (!pid) co_return ApiError(ErrorCode::BadRequest, "malformed part id").into_response();
  auto env = state.library ? media::FileEnv::of(state) : std::nullopt;
  if (!env) co_return ApiError(ErrorCode::Internal, "internal error").into_response();
  auto snapshot = state.library->snapshot();
  const auto found = snapshot->find_part(*pid);
  if (!found) co_return ApiError::not_found("no such part").into_response();
  if (index >= found->part->subtitles.size()) {
    co_return ApiError::not_found("no such subtitle").into_response();
  }
  const std::string format = found->part->subtitles[index].format;

  auto file = co_await subtitle_file(snapshot, *env, *pid, index);
  if (!file) co_return std::move(file.error()).into_response();
  // The tag must be computed before the content is moved into the shared buffer on the next line,
  // or it would digest a moved-from vector.
  const std::string etag = subtitle_etag(file->content, file->size, file->modified_ms);
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(file->content));
  const media::FileAnswer answer{etag, subtitle_content_type(format), std::nullopt};
  auto res = media::file_response(std::make_shared<MemorySource>(std::move(bytes)), answer, method,
                                  headers);
  if (!res) co_return std::move(res.error()).into_response();
  co_return std::move(*res);
}

asio::awaitable<http::Response> get_subtitle(const ApiState& state, http::Request& req) {
  co_return co_await subtitle_route(state, req, http::Method::Get);
}

// HEAD takes the same path as GET, file read included, because the entity tag depends on the
// content.
asio::awaitable<http::Response> head_subtitle(const ApiState& state, http::Request& req) {
  co_return co_await subtitle_route(state, req, http::Method::Head);
}

}  // namespace keel::server::api::subtitles
