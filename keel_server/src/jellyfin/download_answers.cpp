/*
 * Provides the HTTP side of downloads: file names, entity tags and the bodies that send a
 * repackaged MP4. While a repackage runs, a follower body reads the growing partial copy and
 * listens to the run's status, moving over to the finished copy when it is there. Once a run is
 * over, the finished copy is answered as an ordinary file with its own tag and a download name.
 */
#include "keel/server/jellyfin/download_answers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "api/blocking.hpp"
#include "keel/core/ascii.hpp"
#include "keel/core/sync/race.hpp"
#include "keel/core/text.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/plex/map/paths.hpp"

namespace keel::server::jellyfin::download {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = transport::http;
using api::ApiError;
using core::IoError;
using core::IoErrorKind;

namespace {

// A follower that caught up looks again at least this often.
constexpr auto kRecheck = std::chrono::milliseconds(250);

// Beyond ASCII the Unicode tables decide: alphabetic characters and the three number categories
// count, so both "é" and "½" are kept.
bool letter_or_digit(char32_t c) {
  if (c < 0x80) return core::ascii::is_letter(c) || core::ascii::is_digit(c);
  const auto cp = static_cast<UChar32>(c);
  const auto type = u_charType(cp);
  return u_isUAlphabetic(cp) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
         type == U_OTHER_NUMBER;
}

// Dots inside stay: ".a.b.." becomes "a.b". A text of dots alone becomes empty.
std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Whole milliseconds: 5 s and 250,000,000 ns give 5250. A failed stat gives 0, so a tag can still
// be built.
std::int64_t modified_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Sends a file that is still being written. The byte offset stays right when the reader moves to
// the finished copy, because that is the partial file under a new name.
class FollowBody final : public http::BodySource {
 public:
  FollowBody(fs::path partial, fs::path finished, StatusReceiver status)
      : partial_(std::move(partial)), finished_(std::move(finished)), status_(std::move(status)) {}

  std::optional<std::uint64_t> size() const override { return std::nullopt; }

  asio::awaitable<tl::expected<std::string_view, IoError>> next() override {
    using Out = tl::expected<std::string_view, IoError>;
    for (;;) {
      // The status is taken before the read. Taken after it, bytes written between an empty read
      // and the finish would be lost, as the body would end too early.
      const RepackStatus seen = status_.get_and_update();
      const fs::path file = seen == RepackStatus::Finished ? finished_ : partial_;
      // The path and offset are copied into the task, which runs away from this coroutine.
      auto read = [file, offset = offset_] { return read_from(file, offset, kFollowChunk); };
      auto reading = api::detail::run_blocking(std::move(read));
      auto got = co_await std::move(reading);
      if (!got)
        co_return Out(tl::unexpect,
                      IoError::message(IoErrorKind::Other, "the blocking read did not complete"));
      std::string bytes;
      if (*got) {
        bytes = std::move(**got);
      } else if (got->error().kind() != IoErrorKind::NotFound || seen != RepackStatus::Running) {
        co_return Out(tl::unexpect, got->error());
      }
      // Else the partial copy has just become the finished copy: nothing read.
      if (!bytes.empty()) {
        offset_ += bytes.size();
        // The returned view points into chunk_, so the bytes must stay there until the next call.
        chunk_ = std::move(bytes);
        co_return Out(std::string_view(chunk_));
      }
      // The end needs both a finished status and an empty read. With 300 bytes left, one call
      // returns them and the next reads nothing and ends.
      if (seen == RepackStatus::Finished) co_return Out(std::string_view{});
      if (seen == RepackStatus::Failed) {
        co_return Out(tl::unexpect, IoError::message(IoErrorKind::Other, "the repackage failed"));
      }
      // Set at the end of an earlier round, so one more read and status check have been made since
      // the sender went away.
      if (closed_) {
        // The repackage went without a word (the server is going away).
        co_return Out(tl::unexpect, IoError::message(IoErrorKind::Other, "the repackage failed"));
      }
      auto ex = co_await asio::this_coro::executor;
      // Growth of the file raises no status change, so without this timer a caught-up reader would
      // sleep until the run ended.
      asio::steady_timer timer(ex, kRecheck);
      auto change = status_.changed();
      auto pause = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto race = core::first_of(std::move(change), std::move(pause));
      auto woke = co_await std::move(race);
      if (woke.index() == 0 && !std::get<0>(woke)) closed_ = true;
    }
  }

 private:
  fs::path partial_;
  fs::path finished_;
  StatusReceiver status_;
  std::uint64_t offset_ = 0;
  std::string chunk_;
  bool closed_ = false;
};

}  // namespace

// Each character that is not kept becomes one underscore: "AC/DC: Live" gives "AC_DC_ Live".
std::string safe_name(std::string_view title) {
  std::string out;
  std::size_t pos = 0;
  while (pos < title.size()) {
    const char32_t c = core::text::decode_next(title, pos);
    const bool kept = letter_or_digit(c) || c == U' ' || c == U'-' || c == U'_' || c == U'.' ||
                      c == U'(' || c == U')';
    if (kept) {
      core::text::append_utf8(out, c);
    } else {
      out.push_back('_');
    }
  }
  return out;
}

std::string file_stem(const plex::Metadata& title) {
  // Trimmed until nothing changes: a title of dots and spaces only leaves nothing.
  std::string stem = safe_name(title.title);
  // One pass is not enough when dots and spaces alternate: ". .Up. ." becomes " .Up. " and then
  // "Up". If nothing is left, the rating key is the name.
  for (;;) {
    std::string next(trim_dots(core::text::trim_white_space(stem)));
    if (next == stem) break;
    stem = std::move(next);
  }
  if (stem.empty()) return title.rating_key;
  return stem;
}

std::string ascii_name(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t c = core::text::decode_next(name, pos);
    // The ranges leave out the double quote and the backslash, which would end or escape the
    // quoted file name, and control characters as well.
    const bool kept =
        c == U' ' || c == U'!' || (c >= U'#' && c <= U'[') || (c >= U']' && c <= U'~');
    out.push_back(kept ? static_cast<char>(c) : '_');
  }
  return out;
}

// Gives the name twice: an ASCII form for clients that do not know `filename*`, and the full name
// percent-encoded as UTF-8.
std::string disposition(std::string_view name) {
  return "attachment; filename=\"" + ascii_name(name) + "\"; filename*=UTF-8''" +
         plex::map::percent_encode(name);
}

std::string original_etag(const plex::Part& part) {
  // "/library/parts/345/777/file.mkv": the pieces "", "library", "parts", "345", "777", ...
  std::string_view rest = part.key;
  std::string_view stamp;
  // Walks to the fifth piece. With part id 345 and size 1000, the key above gives
  // "plex-345-777-1000". A key with fewer pieces, or an empty fifth one, puts 0 in the stamp's
  // place, and an unknown size counts as 0 too.
  for (int piece = 1; piece <= 5; ++piece) {
    const auto slash = rest.find('/');
    const std::string_view here = rest.substr(0, slash);
    if (piece == 5) {
      stamp = here;
      break;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::string stamp_text = stamp.empty() ? "0" : std::string(stamp);
  return "\"plex-" + std::to_string(part.id) + "-" + stamp_text + "-" +
         std::to_string(part.size.value_or(0)) + "\"";
}

tl::expected<std::string, IoError> read_from(const fs::path& path, std::uint64_t offset,
                                             std::uint64_t most) {
  // c_str() would end at the NUL, and a different file would be opened.
  if (path.native().find('\0') != std::string::npos) {
    return tl::unexpected(
        IoError::message(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  // Close-on-exec keeps the descriptor from leaking into programs the server starts, such as
  // ffmpeg.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(IoError::from_errno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // off_t is signed, so a larger offset would turn negative in the cast below.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return tl::unexpected(IoError::from_errno(EINVAL));
  }
  std::string out(static_cast<std::size_t>(most), '\0');
  std::size_t filled = 0;
  // pread may give less than asked, so it is repeated until the buffer is full or the file ends.
  // The result may be shorter than `most`, and is empty when the offset is at or past the end.
  while (filled < out.size()) {
    const auto at = static_cast<off_t>(offset + filled);
    const ssize_t n = ::pread(fd, out.data() + filled, out.size() - filled, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return out;
}

http::Body follow(fs::path partial, fs::path finished, StatusReceiver status) {
  return http::Body::stream(
      std::make_unique<FollowBody>(std::move(partial), std::move(finished), std::move(status)));
}

tl::expected<http::Response, ApiError> finished(const api::ApiState& state, const fs::path& path,
                                                std::uint64_t part_id, std::string_view file_name,
                                                http::Method method, const http::Headers& headers) {
  const auto gone = [] { return ApiError::not_found("the repackaged file is gone; ask again"); };
  if (!state.fs) return tl::unexpected(gone());
  // Whatever the reason the open fails, the client is told the copy is gone and to ask again.
  auto opened = state.fs->open_read(path);
  if (!opened) return tl::unexpected(gone());
  std::shared_ptr<const core::RangeSource> source = std::move(*opened);
  // Size, change time, part and format go into the tag, so a copy made again gets a new one. It is
  // built here because `source` is moved away below.
  const std::string etag = "\"" + std::to_string(source->len()) + "-" +
                           std::to_string(modified_ms(path)) + "-" + std::to_string(part_id) + "-" +
                           std::string(kFormatTag) + "\"";
  const api::media::FileAnswer answer{etag, "video/mp4", std::string_view("no-store")};
  auto res = api::media::file_response(std::move(source), answer, method, headers);
  if (!res) return res;
  res->headers.set("Content-Disposition", disposition(file_name));
  res->headers.set(std::string(kKindHeader), "repackage");
  return res;
}

}  // namespace keel::server::jellyfin::download
