#include "keel/server/api/library.hpp"

#include <spdlog/spdlog.h>
#include <zlib.h>

#include <random>

#include "../blocking.hpp"
#include "keel/core/dto/ids.hpp"
#include "keel/core/json.hpp"
#include "keel/server/api/conditional.hpp"
#include "keel/server/library_port.hpp"

namespace keel::server::api::library {

namespace {

namespace asio = boost::asio;

constexpr int kGzipLevel = 5;

// A body that hands out a text owned elsewhere, kept alive by `owner`.
class SharedText final : public http::BodySource {
 public:
  SharedText(std::shared_ptr<const void> owner, std::string_view text)
      : owner_(std::move(owner)), text_(text) {}
  std::optional<std::uint64_t> size() const override { return text_.size(); }
  asio::awaitable<tl::expected<std::string_view, core::IoError>> next() override {
    co_return std::exchange(text_, std::string_view{});
  }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view text_;
};

http::Body shared_body(std::shared_ptr<const void> owner, std::string_view text) {
  return http::Body::stream(std::make_unique<SharedText>(std::move(owner), text));
}

bool header_value_ok(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

http::Response internal(std::string message) {
  return ApiError(ErrorCode::Internal, std::move(message)).into_response();
}

}  // namespace

Bytes GzipCache::find(const SnapshotPtr& snapshot) const {
  std::lock_guard lock(mu_);
  return snapshot_ == snapshot ? bytes_ : nullptr;
}

void GzipCache::store(SnapshotPtr snapshot, Bytes bytes) {
  SnapshotPtr old_snapshot;
  Bytes old_bytes;
  {
    std::lock_guard lock(mu_);
    old_snapshot = std::exchange(snapshot_, std::move(snapshot));
    old_bytes = std::exchange(bytes_, std::move(bytes));
  }
  // The old snapshot may be the last reference to a large catalogue: freed outside the lock.
}

std::shared_ptr<LibraryRoute> LibraryRoute::make() {
  auto route = std::make_shared<LibraryRoute>();
  std::random_device rd;
  route->epoch = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return route;
}

std::string entity_tag(std::uint64_t revision, std::uint64_t epoch) {
  return fmt::format("\"r{}-{:016x}\"", revision, epoch);
}

const std::string& library_text(const core::library::LibrarySnapshot& snapshot) {
  return snapshot.encoded([&snapshot]() -> std::string {
    try {
      std::string out;
      out.reserve(128);
      core::json::Writer w(out);
      w.begin_object();
      w.member("revision", snapshot.revision());
      w.member("generated_ms", snapshot.generated_ms());
      w.key("items").begin_array();
      for (const core::dto::ItemRecord& item : snapshot.items()) w.value(core::dto::to_json(item));
      w.end_array();
      w.end_object();
      return out;
    } catch (const std::exception& e) {
      spdlog::warn("the library list could not be written error={}", e.what());
      return std::string();
    }
  });
}

tl::expected<std::string, std::string> gzip(std::string_view text) {
  z_stream z{};
  // 15 window bits plus 16: a gzip member with the default header.
  if (deflateInit2(&z, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return tl::unexpected(std::string(z.msg ? z.msg : "the compressor could not start"));
  }
  std::string out;
  out.resize(text.size() < 4 ? 0 : text.size() / 4);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = 0;
  std::size_t in_left = text.size();
  std::size_t produced = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && in_left > 0) {
      const auto take = static_cast<uInt>(std::min<std::size_t>(in_left, 1U << 30));
      z.avail_in = take;
      in_left -= take;
    }
    if (produced == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 256));
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, 1U << 30));
    const uInt before = z.avail_out;
    rc = deflate(&z, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    produced += before - z.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      std::string why = z.msg ? z.msg : "deflate failed";
      deflateEnd(&z);
      return tl::unexpected(std::move(why));
    }
  }
  deflateEnd(&z);
  out.resize(produced);
  return out;
}

tl::expected<core::dto::ItemRecord, ApiError> item_of(
    const core::library::LibrarySnapshot& snapshot, std::string_view item_id) {
  const auto id = core::dto::ItemId::parse(item_id);
  if (!id) return tl::unexpected(ApiError(ErrorCode::BadRequest, "malformed item id"));
  const core::dto::ItemRecord* item = snapshot.item(*id);
  if (item == nullptr) return tl::unexpected(ApiError::not_found("no such item"));
  return *item;
}

http::Response item_response(const core::dto::ItemRecord& item) {
  try {
    std::string out;
    out.reserve(128);
    core::json::append_compact(out, core::dto::to_json(item));
    return http::Response::json(std::move(out));
  } catch (const std::exception& e) {
    spdlog::warn("an item record could not be written error={}", e.what());
    return http::Response::with_body(500, "text/plain; charset=utf-8",
                                     "Failed to serialize the response body as JSON");
  }
}

asio::awaitable<http::Response> get_library(const ApiState& state, http::Request& req,
                                            std::shared_ptr<LibraryRoute> route) {
  if (!state.library) co_return internal("internal error");
  SnapshotPtr snapshot = state.library->snapshot();
  if (!snapshot) co_return internal("internal error");

  const std::string tag = entity_tag(snapshot->revision(), route->epoch);
  if (!header_value_ok(tag)) co_return internal("the library has no usable validator");
  http::Response res;
  res.headers.add("ETag", tag);
  res.headers.add("Cache-Control", "no-cache");
  res.headers.add("Vary", "Accept-Encoding");
  if (conditional::if_none_match_hits(req.headers, tag)) {
    res.status = 304;
    co_return res;
  }
  res.status = 200;
  res.headers.add("Content-Type", "application/json");

  if (!conditional::accepts_gzip(req.headers)) {
    const std::string& text = library_text(*snapshot);
    if (text.empty()) co_return internal("response could not be built");
    res.body = shared_body(snapshot, text);
    co_return res;
  }

  Bytes bytes = route->gzip.find(snapshot);
  if (!bytes) {
    // The text is written (once) and compressed off the runtime; the cache lock is not held.
    auto compress = [snapshot]() -> tl::expected<std::string, std::string> {
      const std::string& text = library_text(*snapshot);
      if (text.empty()) return tl::unexpected(std::string("the library list is empty"));
      return gzip(text);
    };
    auto done = co_await detail::run_blocking(std::move(compress));
    if (!done) co_return internal("internal error");
    if (!*done) {
      spdlog::warn("the library could not be compressed error={}", done->error());
      co_return internal("the library could not be compressed");
    }
    bytes = std::make_shared<const std::string>(std::move(**done));
    route->gzip.store(snapshot, bytes);
  }
  res.headers.add("Content-Encoding", "gzip");
  const std::string_view view = *bytes;
  res.body = shared_body(std::move(bytes), view);
  co_return res;
}

asio::awaitable<http::Response> get_item(const ApiState& state, http::Request& req) {
  if (!state.library) co_return internal("internal error");
  const SnapshotPtr snapshot = state.library->snapshot();
  auto item = item_of(*snapshot, req.param("item_id").value_or(""));
  if (!item) co_return std::move(item.error()).into_response();
  co_return item_response(*item);
}

}  // namespace keel::server::api::library
