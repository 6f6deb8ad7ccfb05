#include "keel/server/jellyfin/downloads.hpp"

#include <spdlog/spdlog.h>

#include <system_error>
#include <utility>

#include "keel/core/ascii.hpp"
#include "keel/core/log.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/plex/relay.hpp"
#include "keel/server/api/plex/subtitle_convert.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/download_answers.hpp"
#include "keel/server/jellyfin/download_repackage.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/folders/media_sources.hpp"
#include "keel/server/jellyfin/lookups.hpp"
#include "keel/server/paths_keeper.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/paths.hpp"

namespace keel::server::jellyfin::download {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = transport::http;
using api::ApiError;
using api::ErrorCode;
using api::plex::plex_error;
using server::plex::PlexError;
using Answer = tl::expected<http::Response, ApiError>;

namespace {

bool visible_ascii(std::string_view s) {
  for (const char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool segment_char(char c) {
  return core::ascii::is_letter(c) || core::ascii::is_digit(c) || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Segments of a path without "?": each non-empty, of plain characters, never "." or "..".
bool plain_segments(std::string_view path) {
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (const char c : seg) {
      if (!segment_char(c)) return false;
    }
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

bool plain_query(std::string_view query) {
  for (std::size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    if (c == '%') {
      if (i + 2 >= query.size() || !core::ascii::is_hex_digit(query[i + 1]) ||
          !core::ascii::is_hex_digit(query[i + 2])) {
        return false;
      }
      // No slash or backslash may hide in an escape.
      const std::string esc = core::ascii::lowered(query.substr(i + 1, 2));
      if (esc == "2f" || esc == "5c") return false;
      continue;
    }
    if (!segment_char(c) && c != '=' && c != '&') return false;
  }
  return true;
}

// A body of unknown length that is never read: the HEAD answer of a copy announces no length.
class NoLength final : public http::BodySource {
 public:
  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  asio::awaitable<tl::expected<std::string_view, core::IoError>> next() override {
    co_return std::string_view{};
  }
};

// The repackage headers; the body is added for GET only.
http::Response repackage_head(std::string_view file_name) {
  http::Response res;
  res.status = 200;
  res.headers.set("Content-Type", "video/mp4");
  res.headers.set("Content-Disposition", disposition(file_name));
  res.headers.set("Cache-Control", "no-store");
  res.headers.set(std::string(kKindHeader), "repackage");
  return res;
}

std::optional<fs::path> cache_folder(const api::ApiState& state) {
  const auto roots = state.resolved_roots();
  if (!roots || roots->cache.empty()) return std::nullopt;
  return roots->cache;
}

asio::awaitable<Answer> pass_through(const api::ApiState& state, const plex::Part& part,
                                     const std::string& stem, const http::Request& req) {
  const std::string etag = original_etag(part);
  const bool head = req.method == http::Method::Head;
  if (!fetchable_part_key(part.key)) {
    co_return tl::unexpected(plex_error(PlexError::unreadable()));
  }
  auto fetching =
      state.plex->fetch(head ? "HEAD" : "GET", part.key, forwarded_range(req.headers, etag));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return tl::unexpected(plex_error(fetched.error()));
  const unsigned status = fetched->status;
  if ((status < 200 || status > 299) && status != 416) {
    co_return tl::unexpected(plex_error(PlexError::status_of(status)));
  }
  http::Response res;
  res.status = status;
  res.headers.set("Accept-Ranges", "bytes");
  res.headers.set("ETag", etag);
  res.headers.set("Content-Disposition", disposition(stem + "." + plex::map::part_extension(part)));
  res.headers.set(std::string(kKindHeader), "original");
  for (const char* name : {"Content-Type", "Content-Length", "Content-Range"}) {
    if (auto v = fetched->header(name); v && visible_ascii(*v))
      res.headers.set(name, std::string(*v));
  }
  if (head) co_return res;
  const auto length = api::plex::content_length(fetched->header("Content-Length"));
  res.body = http::Body::stream(api::plex::relay_body(std::move(fetched->body), length));
  co_return res;
}

asio::awaitable<Answer> repackaged(const api::ApiState& state, const plex::Metadata& title,
                                   const plex::Part& part, const RepackPlan& plan,
                                   const std::string& stem, const http::Request& req) {
  const auto cache = cache_folder(state);
  if (!cache || !state.downloads) {
    co_return tl::unexpected(
        ApiError(ErrorCode::Internal, "the PC's cache folder cannot be written"));
  }
  const fs::path folder = *cache / "downloads";
  const CopyPaths paths = file_names(folder, part.id);
  const std::string file_name = stem + ".mp4";
  const bool head = req.method == http::Method::Head;

  auto status = state.downloads->running(part.id);
  if (!status) {
    std::error_code ec;
    if (fs::is_regular_file(paths.finished, ec)) {
      co_return finished(state, paths.finished, part.id, file_name, req.method, req.headers);
    }
  }
  if (!status) {
    const std::string input =
        api::plex::ffmpeg_input(state, title, plex::map::part_media_path(part));
    auto starting = state.downloads->start(state, part, input, plan, folder, paths);
    auto started = co_await std::move(starting);
    if (!started) co_return tl::unexpected(std::move(started.error()));
    status = std::move(*started);
  }
  KEEL_INFO("download repackaged to MP4 while it is sent title={} part={}", title.rating_key,
            part.id);
  http::Response res = repackage_head(file_name);
  // A HEAD has started the copy that the GET after it joins; it holds none of it.
  if (head) {
    res.body = http::Body::stream(std::make_unique<NoLength>());
    co_return res;
  }
  res.body = follow(paths.partial, paths.finished, std::move(*status));
  co_return res;
}

asio::awaitable<Answer> answer(const api::ApiState& state, const http::Request& req,
                               const QueryMap& query) {
  const std::string id(req.param("id").value_or(""));
  const auto parsed = dto::parse_id(id);
  if (parsed) {
    if (const auto* folder = parsed->get<dto::ItemKey::FolderTitle>()) {
      const auto item = folders::title(state, folder->key);
      if (!item) co_return tl::unexpected(ApiError::not_found("no such item"));
      const auto url = folders::media_url(*item);
      if (!url) co_return tl::unexpected(ApiError::not_found("this title has no file"));
      co_return redirect(*url);
    }
  }
  auto key = item_key(id);
  if (!key) co_return tl::unexpected(std::move(key.error()));
  const auto* item = key->get<dto::ItemKey::Item>();
  if (!item) co_return tl::unexpected(ApiError::not_found("no such item"));
  auto loading = plex_item(state, item->key);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return tl::unexpected(std::move(loaded.error()));
  const plex::Metadata& title = *loaded;
  if (title.media.empty() || title.media.front().parts.empty()) {
    co_return tl::unexpected(ApiError::not_found("Plex has no file for this title"));
  }
  const plex::Part& part = title.media.front().parts.front();
  const std::string stem = file_stem(title);
  const auto plan = delivery(part, query.param("container"));
  if (!plan) {
    auto passing = pass_through(state, part, stem, req);
    co_return co_await std::move(passing);
  }
  auto making = repackaged(state, title, part, *plan, stem, req);
  co_return co_await std::move(making);
}

}  // namespace

std::optional<std::string> forwarded_range(const http::Headers& headers, std::string_view etag) {
  const auto range = headers.get("Range");
  if (!range) return std::nullopt;
  // Only the tag of this very file lets a range through; any other If-Range, one that is no
  // text included, asks for the whole file.
  if (const auto if_range = headers.get("If-Range"); if_range && trim_blanks(*if_range) != etag) {
    return std::nullopt;
  }
  return std::string(*range);
}

bool fetchable_part_key(std::string_view key) noexcept {
  if (key.starts_with("jf:")) {
    key.remove_prefix(3);
    const auto q = key.find('?');
    if (!plain_segments(key.substr(0, q))) return false;
    return q == std::string_view::npos || plain_query(key.substr(q + 1));
  }
  constexpr std::string_view kParts = "/library/parts/";
  if (!key.starts_with(kParts) || !plain_segments(key)) return false;
  const std::string_view rest = key.substr(kParts.size());
  const std::string_view id = rest.substr(0, rest.find('/'));
  return !id.empty() && core::ascii::all_digits(id);
}

asio::awaitable<http::Response> item_download(const api::ApiState& state, http::Request& req) {
  auto query = query_of(req);
  if (!query) co_return std::move(query.error());
  auto answering = answer(state, req, *query);
  auto answered = co_await std::move(answering);
  if (!answered) co_return std::move(answered.error()).into_response();
  co_return std::move(*answered);
}

}  // namespace keel::server::jellyfin::download
