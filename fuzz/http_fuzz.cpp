// What the server reads of a request. Mode byte bit 0 clear: the bytes are a request head as a
// connection reads them; its target, Host, client name and Range then go through the same
// checks the layers use. Bit 0 set: three lines (Range, If-Range, If-None-Match) against a file
// in memory of a size from the next byte, through the one file answer.
#include <charconv>

#include "harness.hpp"
#include "keel/core/protocol.hpp"
#include "keel/core/testing/memory_source.hpp"
#include "keel/core/text.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/api/router.hpp"
#include "keel/server/filter.hpp"
#include "keel/transport/serve.hpp"

namespace http = keel::transport::http;
namespace media = keel::server::api::media;

namespace {

// The quotes are part of the tag. The http seeds spell out this same tag, so change them together
// or they stop matching.
constexpr std::string_view kEtag = "\"5-abc\"";

// Reads leading digits and stops at the first other character, so "99/200" gives 99. With no
// digits, or a number too large for 64 bits, v keeps its 0.
std::uint64_t number(std::string_view s) {
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// A cleaned name must be a fixed point: cleaning it again may neither change nor refuse it.
void client_name(std::string_view raw) {
  auto name = keel::core::protocol::sanitize_client_name(raw);
  if (!name) return;
  FUZZ_CHECK(!name->empty());
  FUZZ_CHECK(keel::core::protocol::sanitize_client_name(*name) == name);
}

void target(std::string_view path) {
  (void)keel::server::filter::is_home_only_path(path);
  std::size_t start = 0;
  // The bound is inclusive so that a path ending in a slash still yields its last, empty segment:
  // for "a/" start becomes 2, the size, where substr is still valid.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    auto segment = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (auto decoded = keel::server::api::percent_decode(segment)) {
      // An escape of three characters becomes one byte, so decoding can shorten a segment but not
      // lengthen it.
      FUZZ_CHECK(decoded->size() <= segment.size());
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

void range(std::string_view value) {
  auto r = media::parse_range_header(value);
  if (!r) return;
  if (auto* ft = std::get_if<media::FromTo>(&*r)) FUZZ_CHECK(ft->first <= ft->last);
}

// Takes three lines off rest and turns each non-empty one into a header. Lines that are missing
// come out empty, so short input simply means fewer headers.
void file_answer(std::string_view rest, std::uint64_t size) {
  std::string_view lines[3];
  for (auto& line : lines) {
    auto nl = rest.find('\n');
    line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  http::Headers headers;
  if (!lines[0].empty()) headers.add("Range", std::string(lines[0]));
  if (!lines[1].empty()) headers.add("If-Range", std::string(lines[1]));
  if (!lines[2].empty()) headers.add("If-None-Match", std::string(lines[2]));
  auto source = std::make_shared<const keel::core::testing::MemorySource>(
      std::vector<std::uint8_t>(size, 0x42));
  const media::FileAnswer answer{kEtag, "video/mp4", std::nullopt};
  // HEAD goes through the same checks as GET, so its headers must state the same lengths.
  for (auto method : {http::Method::Get, http::Method::Head}) {
    auto res = media::file_response(source, answer, method, headers);
    if (!res) continue;
    const auto length = res->headers.get("Content-Length");
    switch (res->status) {
      case 200:
        FUZZ_CHECK(length && number(*length) == size);
        break;
      case 206: {
        auto cr = res->headers.get("Content-Range");
        FUZZ_CHECK(cr && cr->starts_with("bytes "));
        // For "bytes 10-99/100" the dash is at 8 and the slash at 11. The digits start at 6, after
        // "bytes ", which gives first 10, last 99, size 100 and a Content-Length of 90, as both
        // ends are included.
        auto dash = cr->find('-'), slash = cr->find('/');
        FUZZ_CHECK(dash != cr->npos && slash != cr->npos && dash < slash);
        const auto first = number(cr->substr(6, dash - 6));
        const auto last = number(cr->substr(dash + 1, slash - dash - 1));
        FUZZ_CHECK(first <= last && last < size && number(cr->substr(slash + 1)) == size);
        FUZZ_CHECK(length && number(*length) == last - first + 1);
        // A partial answer is allowed only when a range was asked for; the 304 case below holds
        // If-None-Match to the same rule.
        FUZZ_CHECK(headers.get("Range").has_value());
        break;
      }
      case 304:
        FUZZ_CHECK(headers.get("If-None-Match").has_value());
        break;
      case 416: {
        auto cr = res->headers.get("Content-Range");
        // An unsatisfiable range must still tell the client the full size.
        FUZZ_CHECK(cr && *cr == "bytes */" + std::to_string(size));
        break;
      }
      default:
        // A successful result may carry no status but the four above.
        FUZZ_CHECK(false);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = keel::fuzz::split_mode(data, size);
  const auto text = keel::fuzz::as_text(in.data, in.size);
  if (in.mode & 1) {
    if (text.empty()) return 0;
    // The cast comes before the multiplication because a plain char may be negative and would turn
    // into a huge size. Sizes run from 0, an empty file, to 255 * 37 = 9435.
    file_answer(text.substr(1), static_cast<std::uint8_t>(text[0]) * 37u);
    return 0;
  }
  auto req = keel::transport::serve::parse_request_head(text);
  if (!req) return 0;
  target(req->path());
  (void)req->query();
  if (auto host = req->headers.get("Host")) (void)keel::server::filter::is_loopback_host(*host);
  if (auto name = req->headers.get("x-client-name")) client_name(*name);
  if (auto r = req->headers.get("Range")) range(*r);
  return 0;
}
