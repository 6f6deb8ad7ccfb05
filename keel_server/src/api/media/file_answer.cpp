#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <vector>

#include "keel/core/log.hpp"
#include "keel/server/api/conditional.hpp"
#include "keel/server/api/fence.hpp"
#include "keel/server/api/media.hpp"

#if defined(__NR_cachestat)
#define KEEL_SYS_CACHESTAT __NR_cachestat
#elif defined(__x86_64__) || defined(__aarch64__)
#define KEEL_SYS_CACHESTAT 451
#endif

namespace keel::server::api::media {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Tab and visible ASCII only.
bool plain_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// No control byte and no DEL.
bool header_value_ok(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

std::optional<std::uint64_t> digits(std::string_view s) {
  std::uint64_t n = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    n = n > (kMax - d) / 10 ? kMax : n * 10 + d;
  }
  return n;
}

using Chunk = tl::expected<std::vector<std::uint8_t>, core::IoError>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Chunk)>;

// Reads the range chunk by chunk on the blocking pool; waits for room in the channel, and
// ends when the body is gone (the channel closed) or at the first failed read.
asio::awaitable<void> read_ahead(std::shared_ptr<const core::RangeSource> source,
                                 std::shared_ptr<Channel> channel, std::uint64_t position,
                                 std::uint64_t remaining, std::uint64_t chunk) {
  while (remaining > 0) {
    const std::uint64_t n = std::min(chunk, remaining);
    Chunk item;
    try {
      std::vector<std::uint8_t> buf(n);
      auto read = source->read_exact_at(position, buf);
      if (read) {
        item = std::move(buf);
      } else {
        item = tl::unexpected(read.error());
      }
    } catch (const std::exception& e) {
      item = tl::unexpected(core::IoError::message(core::IoErrorKind::Other, e.what()));
    }
    const bool failed = !item;
    if (failed)
      KEEL_WARN("a served file could not be read to the end error={}", item.error().text());
    auto [ec] = co_await channel->async_send(boost::system::error_code{}, std::move(item),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec || failed) co_return;
    position += n;
    remaining -= n;
  }
}

class RangeBody final : public http::BodySource {
 public:
  RangeBody(std::shared_ptr<Channel> channel, std::uint64_t size)
      : channel_(std::move(channel)), size_(size) {}
  ~RangeBody() override {
    channel_->close();
    channel_->cancel();
  }

  std::optional<std::uint64_t> size() const override { return size_; }

  asio::awaitable<tl::expected<std::string_view, core::IoError>> next() override {
    if (delivered_ >= size_) co_return std::string_view{};
    auto [ec, item] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return tl::unexpected(core::IoError::message(core::IoErrorKind::BrokenPipe, ec.message()));
    }
    if (!item) co_return tl::unexpected(item.error());
    current_ = std::move(*item);
    delivered_ += current_.size();
    if (current_.empty()) {
      co_return tl::unexpected(core::IoError::of_kind(core::IoErrorKind::UnexpectedEof));
    }
    co_return std::string_view(reinterpret_cast<const char*>(current_.data()), current_.size());
  }

 private:
  std::shared_ptr<Channel> channel_;
  std::uint64_t size_;
  std::uint64_t delivered_ = 0;
  std::vector<std::uint8_t> current_;
};

std::unique_ptr<http::BodySource> read_range(std::shared_ptr<const core::RangeSource> source,
                                             std::uint64_t first, std::uint64_t size,
                                             std::uint64_t chunk) {
  auto channel = std::make_shared<Channel>(blocking_pool().get_executor(), kQueueChunks);
  asio::co_spawn(blocking_pool(), read_ahead(std::move(source), channel, first, size, chunk),
                 asio::detached);
  return std::make_unique<RangeBody>(std::move(channel), size);
}

// Whether every page of the bytes [offset, offset + length) of `fd` is in the page cache, asked
// without waiting for the disk: cachestat where the kernel has it (6.5 on), else mincore over a
// mapping of the range that is never touched. Not known counts as not in memory.
bool pages_resident(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return true;
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t first_page = offset / page;
  const std::uint64_t pages = (offset + length - 1) / page - first_page + 1;
#ifdef KEEL_SYS_CACHESTAT
  static std::atomic<bool> no_cachestat{false};
  if (!no_cachestat.load(std::memory_order_relaxed)) {
    struct {
      std::uint64_t off, len;
    } range{offset, length};
    struct {
      std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
    } stat{};
    if (::syscall(KEEL_SYS_CACHESTAT, fd, &range, &stat, 0) == 0) return stat.nr_cache >= pages;
    if (errno != ENOSYS) return false;
    no_cachestat.store(true, std::memory_order_relaxed);
  }
#endif
  const std::uint64_t start = first_page * page;
  const std::uint64_t span = pages * page;
  void* map = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
  if (map == MAP_FAILED) return false;
  thread_local std::vector<unsigned char> in_core;
  in_core.resize(pages);
  const bool known = ::mincore(map, span, in_core.data()) == 0;
  ::munmap(map, span);
  return known &&
         std::all_of(in_core.begin(), in_core.end(), [](unsigned char c) { return (c & 1) != 0; });
}

// Reads the bytes into the page cache (on the blocking pool), so that the sendfile that copies
// them next finds them in memory. A failed read is left to that sendfile to report.
void read_into_cache(int fd, std::uint64_t offset, std::uint64_t length) {
  thread_local std::vector<char> scratch(256 * 1024);
  while (length > 0) {
    const auto n = ::pread(fd, scratch.data(), std::min<std::uint64_t>(length, scratch.size()),
                           static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
}

// A plain file under the fence. A writer that can copy from the file itself takes runs of it
// (`next_run`), each followed by the fence's check of the held file; any other writer gets read
// chunks (`next`), whose reading starts only when it first asks. A run holds back the last byte
// of its chunk until the check after that chunk passed, so a file that changed still leaves the
// answer short, exactly as a read chunk that fails its check.
//
// The writer's sendfile runs on a connection's thread, which serves other connections too: a
// run goes out from there only when its pages are in memory. A chunk that is not, and the
// look at the path that is due now and then, are done on the blocking pool first.
class FileRunBody final : public http::BodySource {
 public:
  FileRunBody(std::shared_ptr<const fence::FencedSource> source, int fd, std::uint64_t first,
              std::uint64_t size, std::uint64_t chunk)
      : source_(std::move(source)),
        fd_(fd),
        first_(first),
        end_(first + size),
        chunk_(chunk),
        sent_to_(first),
        read_to_(first) {}

  std::optional<std::uint64_t> size() const override { return end_ - first_; }

  asio::awaitable<tl::expected<std::string_view, core::IoError>> next() override {
    if (!read_) read_ = read_range(source_, first_, end_ - first_, chunk_);
    co_return co_await read_->next();
  }

  bool has_file_runs() const noexcept override { return true; }

  asio::awaitable<tl::expected<http::FileRun, core::IoError>> next_run() override {
    for (;;) {
      if (sent_to_ == end_) co_return http::FileRun{fd_, end_, 0};
      bool check_path = false;
      if (read_to_ > first_) {
        // The check after the chunk sent last: an fstat of the file held open, made here
        // rather than costing a trip to the blocking pool and back per chunk.
        auto ready = guarded([&] { return source_->check_descriptor(); });
        if (!ready) co_return failed(ready.error());
        check_path = source_->path_check_due();
      }
      const std::uint64_t chunk_end = std::min(read_to_ + chunk_, end_);
      const bool cold =
          chunk_end > read_to_ && !pages_resident(fd_, read_to_, chunk_end - read_to_);
      if (check_path || cold) {
        const std::uint64_t from = read_to_;
        const std::uint64_t count = cold ? chunk_end - read_to_ : 0;
        auto home = co_await asio::this_coro::executor;
        // Bound to the pool: a post to it with a bare use_awaitable resumes on the caller's own
        // executor, so the work would stay on this thread.
        co_await asio::post(asio::bind_executor(blocking_pool(), asio::use_awaitable));
        auto ready = guarded([&]() -> tl::expected<void, core::IoError> {
          if (check_path) {
            if (auto full = source_->check_unchanged(); !full) return full;
          }
          read_into_cache(fd_, from, count);
          return {};
        });
        co_await asio::post(home, asio::use_awaitable);
        if (!ready) co_return failed(ready.error());
      }
      std::uint64_t run_end = end_;  // the last chunk passed its check: its held byte goes
      if (read_to_ < end_) {
        // The disk reads the chunk after this one while this one is copied; asked on the pool,
        // since starting a read can wait for the device.
        const std::uint64_t ahead = std::min(chunk_, end_ - chunk_end);
        if (ahead > 0 && !pages_resident(fd_, chunk_end, ahead)) {
          asio::post(blocking_pool(), [source = source_, fd = fd_, chunk_end, ahead] {
            ::posix_fadvise(fd, static_cast<off_t>(chunk_end), static_cast<off_t>(ahead),
                            POSIX_FADV_WILLNEED);
          });
        }
        run_end = chunk_end - 1;
        read_to_ = chunk_end;
      }
      const http::FileRun run{fd_, sent_to_, run_end - sent_to_};
      sent_to_ = run_end;
      if (run.length > 0) co_return run;
    }
  }

 private:
  template <class F>
  static tl::expected<void, core::IoError> guarded(F check) {
    try {
      return check();
    } catch (const std::exception& e) {
      return tl::unexpected(core::IoError::message(core::IoErrorKind::Other, e.what()));
    }
  }

  static tl::expected<http::FileRun, core::IoError> failed(const core::IoError& error) {
    KEEL_WARN("a served file could not be read to the end error={}", error.text());
    return tl::unexpected(error);
  }

  std::shared_ptr<const fence::FencedSource> source_;
  int fd_;
  std::uint64_t first_;
  std::uint64_t end_;
  std::uint64_t chunk_;
  // Bytes before sent_to_ were handed out as runs; chunks before read_to_ were handed out
  // except for their last byte (once the check after them passed, sent_to_ reaches read_to_).
  std::uint64_t sent_to_;
  std::uint64_t read_to_;
  std::unique_ptr<http::BodySource> read_;
};

void add_validators(http::Response& res, const FileAnswer& answer) {
  res.headers.add("Accept-Ranges", "bytes");
  res.headers.add("ETag", std::string(answer.etag));
  if (answer.cache_control) res.headers.add("Cache-Control", std::string(*answer.cache_control));
}

}  // namespace

std::optional<ByteRange> parse_range_header(std::string_view value) {
  value = trim_blanks(value);
  const auto eq = value.find('=');
  if (eq != 5 || !http::iequals(value.substr(0, 5), "bytes")) return std::nullopt;
  const std::string_view spec = value.substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = spec.substr(0, dash);
  const std::string_view b = spec.substr(dash + 1);
  const auto first = digits(a);
  const auto second = digits(b);
  if (!first || !second) return std::nullopt;
  if (!a.empty() && b.empty()) return From{*first};
  if (!a.empty()) {
    if (*first > *second) return std::nullopt;
    return FromTo{*first, *second};
  }
  if (!b.empty()) return Suffix{*second};
  return std::nullopt;
}

boost::asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(8);
  return pool;
}

http::Body stream_range(std::shared_ptr<const core::RangeSource> source, std::uint64_t first,
                        std::uint64_t last, std::uint64_t chunk) {
  const std::uint64_t size = last - first + 1;
  chunk = std::max<std::uint64_t>(chunk, 1);
  auto fenced = std::dynamic_pointer_cast<const fence::FencedSource>(source);
  if (const core::FileSource* plain = fenced ? fenced->plain_file() : nullptr) {
    const int fd = plain->fd();
    return http::Body::stream(
        std::make_unique<FileRunBody>(std::move(fenced), fd, first, size, chunk));
  }
  return http::Body::stream(read_range(std::move(source), first, size, chunk));
}

tl::expected<http::Response, ApiError> not_modified(const FileAnswer& answer) {
  if (!header_value_ok(answer.etag)) {
    return tl::unexpected(ApiError(ErrorCode::Internal, "the file has no usable validator"));
  }
  http::Response res;
  res.status = 304;
  res.headers.reserve(3);
  add_validators(res, answer);
  return res;
}

tl::expected<http::Response, ApiError> file_response(
    std::shared_ptr<const core::RangeSource> source, const FileAnswer& answer, http::Method method,
    const http::Headers& headers) {
  if (conditional::if_none_match_hits(headers, answer.etag)) return not_modified(answer);
  const std::uint64_t length = source->len();
  if (!header_value_ok(answer.content_type)) {
    return tl::unexpected(ApiError(ErrorCode::Internal, "the file has no usable type"));
  }
  if (!header_value_ok(answer.etag)) {
    return tl::unexpected(ApiError(ErrorCode::Internal, "the file has no usable validator"));
  }

  std::optional<ByteRange> range;
  std::optional<std::string_view> range_value;
  std::size_t range_headers = 0;
  std::optional<std::string_view> if_range;
  for (const auto& f : headers.fields()) {
    if (http::iequals(f.name, "Range")) {
      ++range_headers;
      range_value = f.value;
    } else if (http::iequals(f.name, "If-Range") && !if_range) {
      if_range = f.value;
    }
  }
  if (range_headers == 1 && plain_ascii(*range_value)) range = parse_range_header(*range_value);
  if (range && if_range) {
    const bool plain = plain_ascii(*if_range);
    const std::string_view tag = trim_blanks(*if_range);
    const bool keep = plain && !tag.empty() && tag.front() == '"' && !answer.etag.empty() &&
                      answer.etag.front() == '"' && tag == answer.etag;
    if (!keep) range.reset();
  }

  http::Response res;
  // Room for every field at once: a range answer has six, and growing the list field by field
  // allocated it four times.
  res.headers.reserve(6);
  std::uint64_t first = 0;
  std::uint64_t last = length == 0 ? 0 : length - 1;
  if (range) {
    if (length == 0) return tl::unexpected(ApiError::range_not_satisfiable(length));
    if (const auto* r = std::get_if<FromTo>(&*range)) {
      if (r->first >= length) return tl::unexpected(ApiError::range_not_satisfiable(length));
      first = r->first;
      last = std::min(r->last, length - 1);
    } else if (const auto* r = std::get_if<From>(&*range)) {
      if (r->first >= length) return tl::unexpected(ApiError::range_not_satisfiable(length));
      first = r->first;
    } else {
      const auto n = std::get<Suffix>(*range).count;
      if (n == 0) return tl::unexpected(ApiError::range_not_satisfiable(length));
      first = n <= length ? length - n : 0;
    }
    res.status = 206;
  }
  add_validators(res, answer);
  if (range) {
    std::string content_range;
    content_range.reserve(6 + 3 * 20 + 2);
    content_range.append("bytes ").append(std::to_string(first)).append("-");
    content_range.append(std::to_string(last)).append("/").append(std::to_string(length));
    res.headers.add("Content-Range", std::move(content_range));
  }
  const std::uint64_t count = length == 0 ? 0 : last - first + 1;
  if (count > 0 && method != http::Method::Head) {
    res.body = stream_range(std::move(source), first, last, kChunkSize);
  }
  res.headers.add("Content-Type", std::string(answer.content_type));
  res.headers.add("Content-Length", std::to_string(count));
  return res;
}

}  // namespace keel::server::api::media
