#include "keel/server/api/library.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <random>
#include <stdexcept>

#include "keel/core/dto/catalogue_writer.hpp"
#include "keel/core/dto/ids.hpp"
#include "keel/core/json.hpp"
#include "keel/core/log.hpp"
#include "keel/core/sync/stop_signal.hpp"
#include "keel/server/api/conditional.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/library_port.hpp"

namespace keel::server::api::library {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;

// Level 5 took most of a first answer's time at 10,000 titles; level 3 deflates in about half
// the time, for a member about a tenth larger.
constexpr int kGzipLevel = 3;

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

// The gzip member of a kept answer: copied by the kernel from its sealed file to a socket
// that can take file runs, handed out as text to any other writer.
class SealedMember final : public http::BodySource {
 public:
  explicit SealedMember(AnswerPtr answer) : answer_(std::move(answer)) {}
  std::optional<std::uint64_t> size() const override { return answer_->gzip.size(); }
  asio::awaitable<tl::expected<std::string_view, core::IoError>> next() override {
    co_return std::exchange(text_, std::string_view{});
  }
  bool has_file_runs() const noexcept override { return true; }
  asio::awaitable<tl::expected<http::FileRun, core::IoError>> next_run() override {
    const std::uint64_t size = answer_->gzip.size();
    const http::FileRun run{answer_->gzip_file.get(), sent_ ? size : 0, sent_ ? 0 : size};
    sent_ = true;
    co_return run;
  }

 private:
  AnswerPtr answer_;
  std::string_view text_ = answer_->gzip.view();
  bool sent_ = false;
};

http::Body gzip_body(AnswerPtr answer) {
  if (answer->gzip_file.valid() && !answer->gzip.empty()) {
    return http::Body::stream(std::make_unique<SealedMember>(std::move(answer)));
  }
  const std::string_view view = answer->gzip.view();
  return http::Body::stream(std::make_unique<SharedText>(std::move(answer), view));
}

// A sealed memory file holding `bytes`; not valid when one cannot be made (the answer is then
// sent from memory).
core::UniqueFd sealed_file(std::string_view bytes) {
  core::UniqueFd fd(::memfd_create("library answer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return {};
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Sealed, the bytes a socket still holds references to can never change under it.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return {};
  }
  return fd;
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

struct AnswerCache::Slot {
  explicit Slot(const SnapshotPtr& s) : snapshot(s) {}

  // Identity only: the slot must not keep an old catalogue alive.
  bool same(const SnapshotPtr& s) const {
    return !snapshot.owner_before(s) && !s.owner_before(snapshot);
  }
  // Sets the outcome and wakes the waiters, having let go of the slot first: whoever finished
  // it holds nothing of it by the time a waiter looks.
  static void finish(std::shared_ptr<Slot> slot, AnswerPtr made, std::string why) {
    const core::StopSignal done = slot->done;
    {
      std::lock_guard lock(slot->mu);
      slot->answer = std::move(made);
      slot->failure = std::move(why);
    }
    slot.reset();
    done.stop();
  }

  const std::weak_ptr<const core::library::LibrarySnapshot> snapshot;
  core::StopSignal done;
  std::mutex mu;
  AnswerPtr answer;
  std::string failure;
};

namespace {

// The encoding of one slot on the blocking pool. Finishes its slot exactly once, also when the
// pool drops it without running it, so no request waits for an answer that never comes.
class EncodeTask {
 public:
  EncodeTask(std::shared_ptr<AnswerCache::Slot> slot, SnapshotPtr snapshot)
      : slot_(std::move(slot)), snapshot_(std::move(snapshot)) {}
  EncodeTask(EncodeTask&& other) noexcept = default;
  EncodeTask& operator=(EncodeTask&&) = delete;
  ~EncodeTask() {
    if (!slot_) return;
    AnswerCache::Slot::finish(std::move(slot_), nullptr, "the library list was never encoded");
  }

  void operator()() {
    auto slot = std::move(slot_);
    AnswerPtr made;
    std::string failure;
    try {
      made = std::make_shared<const LibraryAnswer>(encode_answer(*snapshot_));
    } catch (const std::exception& e) {
      failure = *e.what() != '\0' ? e.what() : "the library list could not be written";
    }
    snapshot_.reset();
    // Writing the list churns a record tree per title through this thread's heap: hand the
    // freed pages back, or every encoding leaves the process larger by a list's worth.
    ::malloc_trim(0);
    AnswerCache::Slot::finish(std::move(slot), std::move(made), std::move(failure));
  }

 private:
  std::shared_ptr<AnswerCache::Slot> slot_;
  SnapshotPtr snapshot_;
};

// Deflates text as it is handed in, into a gzip member in a page buffer.
class GzipWriter {
 public:
  GzipWriter() {
    // 15 window bits plus 16: a gzip member with the default header.
    if (deflateInit2(&z_, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error(z_.msg ? z_.msg : "the compressor could not start");
    }
  }
  ~GzipWriter() { deflateEnd(&z_); }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void add(std::string_view text) {
    while (!text.empty()) {
      const auto take = std::min<std::size_t>(text.size(), 1U << 30);
      run(text.substr(0, take), Z_NO_FLUSH);
      text.remove_prefix(take);
    }
  }
  core::PageBuffer finish() && {
    run({}, Z_FINISH);
    out_.shrink_to_fit();
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kStep = 64 * 1024;

  void run(std::string_view in, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.tail(kStep));
      z_.avail_out = static_cast<uInt>(kStep);
      const int rc = deflate(&z_, flush);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        throw std::runtime_error(z_.msg ? z_.msg : "deflate failed");
      }
      out_.commit(kStep - z_.avail_out);
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out > 0) return;
    }
  }

  z_stream z_{};
  core::PageBuffer out_;
};

// Inflates a kept gzip member as the body is read, one output step at a time: a client that
// does not take gzip costs a buffer, never a copy of the whole text.
class InflatedText final : public http::BodySource {
 public:
  explicit InflatedText(AnswerPtr answer) : answer_(std::move(answer)) {
    if (inflateInit2(&z_, 15 + 16) != Z_OK) {
      throw std::runtime_error(z_.msg ? z_.msg : "the decompressor could not start");
    }
    const std::string_view in = answer_->gzip.view();
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
  }
  ~InflatedText() override { inflateEnd(&z_); }
  InflatedText(const InflatedText&) = delete;
  InflatedText& operator=(const InflatedText&) = delete;

  std::optional<std::uint64_t> size() const override { return answer_->text_size; }
  asio::awaitable<tl::expected<std::string_view, core::IoError>> next() override {
    co_return step();
  }

 private:
  static constexpr std::size_t kStep = 64 * 1024;

  tl::expected<std::string_view, core::IoError> step() {
    if (ended_) return std::string_view{};
    out_.resize(kStep);
    z_.next_out = reinterpret_cast<Bytef*>(out_.data());
    z_.avail_out = static_cast<uInt>(kStep);
    const int rc = inflate(&z_, Z_NO_FLUSH);
    const std::size_t made = kStep - z_.avail_out;
    if (rc == Z_STREAM_END) ended_ = true;
    if ((rc != Z_OK && rc != Z_STREAM_END) || (made == 0 && !ended_)) {
      return tl::unexpected(core::IoError::message(core::IoErrorKind::InvalidData,
                                                   "the kept library list is damaged"));
    }
    return std::string_view(out_.data(), made);
  }

  AnswerPtr answer_;
  z_stream z_{};
  std::string out_;
  bool ended_ = false;
};

}  // namespace

http::Body plain_body(AnswerPtr answer) {
  return http::Body::stream(std::make_unique<InflatedText>(std::move(answer)));
}

LibraryAnswer encode_answer(const core::library::LibrarySnapshot& snapshot) {
  // Titles are written into a small piece that is handed on in batches: no string of the whole
  // list is ever built on the heap.
  constexpr std::size_t kBatch = 32 * 1024;
  LibraryAnswer out;
  GzipWriter gzip;
  std::string piece;
  piece.reserve(2 * kBatch);
  auto hand_on = [&] {
    out.text_size += piece.size();
    gzip.add(piece);
    piece.clear();
  };
  core::json::Writer w(piece);
  w.begin_object();
  w.member("revision", snapshot.revision());
  w.member("generated_ms", snapshot.generated_ms());
  w.key("items").begin_array();
  for (const core::dto::ItemRecord& item : snapshot.items()) {
    core::dto::write_json(w, item);
    if (piece.size() >= kBatch) hand_on();
  }
  w.end_array();
  w.end_object();
  hand_on();
  out.gzip = std::move(gzip).finish();
  out.gzip_file = sealed_file(out.gzip.view());
  // The member is then held once, in the file; the page buffer reads it from there.
  if (out.gzip_file.valid()) out.gzip.share_with(out.gzip_file.get());
  return out;
}

asio::awaitable<tl::expected<AnswerPtr, std::string>> AnswerCache::answer(SnapshotPtr snapshot) {
  std::shared_ptr<Slot> slot;
  std::shared_ptr<Slot> replaced;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (slot_ && slot_->same(snapshot)) {
      slot = slot_;
    } else {
      slot = std::make_shared<Slot>(snapshot);
      replaced = std::exchange(slot_, slot);
      ++encodings_;
      start = true;
    }
  }
  // The replaced answer is unmapped here, outside the lock, unless a response still sends it.
  replaced.reset();
  if (start) asio::post(pool_, EncodeTask(slot, std::move(snapshot)));

  auto finished = slot->done.wait();
  co_await std::move(finished);
  AnswerPtr made;
  std::string failure;
  {
    std::lock_guard lock(slot->mu);
    made = slot->answer;
    failure = slot->failure;
  }
  if (made) co_return made;
  {
    // A failed slot is not kept: the next request encodes again.
    std::lock_guard lock(mu_);
    if (slot_ == slot) replaced = std::exchange(slot_, nullptr);
  }
  co_return tl::unexpected(std::move(failure));
}

std::uint64_t AnswerCache::encodings() const {
  std::lock_guard lock(mu_);
  return encodings_;
}

std::shared_ptr<LibraryRoute> LibraryRoute::make() {
  return make(media::blocking_pool().get_executor());
}

std::shared_ptr<LibraryRoute> LibraryRoute::make(asio::any_io_executor pool) {
  auto route = std::make_shared<LibraryRoute>(std::move(pool));
  std::random_device rd;
  route->epoch = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return route;
}

std::string entity_tag(std::uint64_t revision, std::uint64_t epoch) {
  return fmt::format("\"r{}-{:016x}\"", revision, epoch);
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
    core::json::Writer w(out);
    core::dto::write_json(w, item);
    return http::Response::json(std::move(out));
  } catch (const std::exception& e) {
    KEEL_WARN("an item record could not be written error={}", e.what());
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
  // Written and compressed once per snapshot on the blocking pool, never on this thread.
  auto making = route->answers.answer(snapshot);
  auto answer = co_await std::move(making);
  if (!answer) {
    KEEL_WARN("the library list could not be encoded error={}", answer.error());
    co_return internal("response could not be built");
  }
  res.status = 200;
  res.headers.add("Content-Type", "application/json");
  const bool gzip = conditional::accepts_gzip(req.headers);
  if (gzip) res.headers.add("Content-Encoding", "gzip");
  if (gzip) {
    res.body = gzip_body(std::move(*answer));
  } else {
    res.body = plain_body(std::move(*answer));
  }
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
