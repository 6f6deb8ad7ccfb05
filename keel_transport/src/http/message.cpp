/*
 * Implements the HTTP message values: method and status texts, the header list, bodies with their
 * end hooks, and the views a request gives of its target. A body keeps its bytes in its own
 * string, in a shared string or behind a BodySource. Whichever it is, hooks added with on_end hear
 * once how it ended, through finish or, failing that, when the body is destroyed or assigned over.
 * Header and request lookups return views into the message's own strings, so a result lasts only
 * until that string changes or goes.
 */
#include "keel/transport/http/message.hpp"

#include <algorithm>
#include <array>

#include "keel/core/ascii.hpp"

namespace keel::transport::http {

namespace {

// Indexed by the numeric value of Method, so the order must match the enum's. OTHER stays last
// because parse_method treats the final entry as the fallback, not as a token.
constexpr std::array<std::string_view, 8> kMethodTexts{"GET",    "HEAD",    "POST",  "PUT",
                                                       "DELETE", "OPTIONS", "PATCH", "OTHER"};

}  // namespace

std::string_view method_text(Method m) noexcept {
  return kMethodTexts[static_cast<std::size_t>(m)];
}

// Matches in exact case: "GET" gives index 0, while "get" or an unknown token gives Other. The
// loop stops one short of the table's end, so the text "OTHER" is not compared and reaches Other
// by falling through.
Method parse_method(std::string_view token) noexcept {
  for (std::size_t i = 0; i + 1 < kMethodTexts.size(); ++i) {
    if (kMethodTexts[i] == token) return static_cast<Method>(i);
  }
  return Method::Other;
}

std::string_view reason_phrase(unsigned status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // An unlisted status, such as 299, gives an empty view, so callers must cope with having no
      // phrase.
      return {};
  }
}

bool iequals(std::string_view a, std::string_view b) noexcept { return core::ascii::iequals(a, b); }

// Compares names without regard to case and returns the first match in list order; later fields of
// the same name are not seen here.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

// Leaves exactly one field of this name, at the end of the list. The erase has to come first: add
// moves the name away, and erasing afterwards would take the new field too.
void Headers::set(std::string name, std::string value) {
  erase(name);
  add(std::move(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [name](const Field& f) { return iequals(f.name, name); }),
                fields_.end());
}

boost::asio::awaitable<tl::expected<FileRun, core::IoError>> BodySource::next_run() {
  co_return tl::unexpected(
      core::IoError::message(core::IoErrorKind::Unsupported, "the body is not a run of a file"));
}

// The refusal goes into `failed`, the body's side of the result, so it is not mistaken for a lost
// client.
boost::asio::awaitable<SpliceEnd> BodySource::splice_to(SpliceSink&, std::uint64_t) {
  SpliceEnd end;
  end.failed = core::IoError::message(core::IoErrorKind::Unsupported, "the body cannot splice");
  co_return end;
}

Body Body::text(std::string data) {
  Body b;
  b.data_ = std::move(data);
  return b;
}

Body Body::shared_text(std::shared_ptr<const std::string> data) {
  Body b;
  b.shared_ = std::move(data);
  return b;
}

Body Body::stream(std::unique_ptr<BodySource> source) {
  Body b;
  b.source_ = std::move(source);
  return b;
}

// The hooks are exchanged for empty ones, not just moved, because the moved-from body still runs
// finish in its destructor and must find nothing to call.
Body::Body(Body&& other) noexcept
    : data_(std::move(other.data_)),
      shared_(std::move(other.shared_)),
      source_(std::move(other.source_)),
      first_hook_(std::exchange(other.first_hook_, nullptr)),
      more_hooks_(std::exchange(other.more_hooks_, {})) {}

Body& Body::operator=(Body&& other) noexcept {
  if (this != &other) {
    // The body being replaced ends here, so its hooks hear Dropped before its bytes and hooks are
    // overwritten.
    finish(BodyEnd::Dropped);
    data_ = std::move(other.data_);
    shared_ = std::move(other.shared_);
    source_ = std::move(other.source_);
    first_hook_ = std::exchange(other.first_hook_, nullptr);
    more_hooks_ = std::exchange(other.more_hooks_, {});
  }
  return *this;
}

Body::~Body() { finish(BodyEnd::Dropped); }

std::optional<std::uint64_t> Body::size() const {
  if (source_) return source_->size();
  return data().size();
}

// A single hook is held outside the vector, so the usual case needs no vector storage. Later hooks
// go to the vector, which keeps them in the order they were added.
void Body::on_end(std::function<void(BodyEnd)> hook) {
  if (!first_hook_ && more_hooks_.empty()) {
    first_hook_ = std::move(hook);
  } else {
    more_hooks_.push_back(std::move(hook));
  }
}

// Takes the hooks out before calling them, so a second finish, such as the destructor's after the
// body was sent, calls nothing. Hooks must not throw, since this is noexcept.
void Body::finish(BodyEnd end) noexcept {
  auto first = std::exchange(first_hook_, nullptr);
  auto more = std::exchange(more_hooks_, {});
  if (first) first(end);
  for (auto& h : more) h(end);
}

// Cuts the target at the first '?': "/a?b=1" gives "/a", and "?b=1" gives "/". Nothing is
// percent-decoded.
std::string_view Request::path() const noexcept {
  std::string_view t = target;
  t = t.substr(0, t.find('?'));
  return t.empty() ? std::string_view("/") : t;
}

// Tells a missing query from an empty one: "/a" gives nullopt, "/a?" an empty view, and "/a?b?c"
// gives "b?c".
std::optional<std::string_view> Request::query() const noexcept {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  return std::string_view(target).substr(q + 1);
}

std::optional<std::string_view> Request::param(std::string_view name) const noexcept {
  for (const auto& [k, v] : params) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

Response Response::json(std::shared_ptr<const std::string> data) {
  Response r;
  r.headers.add("Content-Type", "application/json");
  r.body = Body::shared_text(std::move(data));
  return r;
}

Response Response::with_body(unsigned status, std::string content_type, std::string data) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::move(content_type));
  r.body = Body::text(std::move(data));
  return r;
}

}  // namespace keel::transport::http
