#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <typeindex>
#include <utility>
#include <vector>

#include "keel/core/io_error.hpp"

/// The server's own HTTP request and response values. The connection code turns the wire form
/// into these and back; routes and layers see only these, never the parser.
namespace keel::transport::http {

enum class Method { Get, Head, Post, Put, Delete, Options, Patch, Other };

/// "GET", "HEAD", ...; "OTHER" for Other.
std::string_view method_text(Method m) noexcept;
/// The method of an exact, case-sensitive method token; Other for anything else.
Method parse_method(std::string_view token) noexcept;

/// The standard reason phrase of a status ("Not Found"); empty for a status without one.
std::string_view reason_phrase(unsigned status) noexcept;

/// Whether `a` and `b` are equal ignoring ASCII case.
bool iequals(std::string_view a, std::string_view b) noexcept;

/// Header fields in their order. Names compare without regard to ASCII case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  /// The first value of `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  /// Appends a field (a name may occur more than once).
  void add(std::string name, std::string value);
  /// Replaces every field of that name with one field at the end.
  void set(std::string name, std::string value);
  void erase(std::string_view name);
  /// Removes every field; the room stays for the next ones.
  void clear() noexcept { fields_.clear(); }
  /// Room for `n` fields in all.
  void reserve(std::size_t n) { fields_.reserve(n); }

  // A few fields are held inline: most answers have no more, and then make no list of their own.
  using Fields = boost::container::small_vector<Field, 2>;
  const Fields& fields() const noexcept { return fields_; }
  std::size_t size() const noexcept { return fields_.size(); }

 private:
  Fields fields_;
};

/// Typed values carried with a request (one per type). Copies share the values.
class Extensions {
 public:
  /// Stores `value`, replacing one of the same type.
  template <class T>
  void insert(T value) {
    insert_shared<T>(std::make_shared<T>(std::move(value)));
  }
  /// Stores a value that is shared already (made once, carried by many requests), replacing
  /// one of the same type.
  template <class T>
  void insert_shared(std::shared_ptr<const T> value) {
    erase<T>();
    items_.push_back({std::type_index(typeid(T)), std::move(value)});
  }
  template <class T>
  const T* get() const noexcept {
    for (const auto& item : items_) {
      if (item.type == std::type_index(typeid(T))) return static_cast<const T*>(item.value.get());
    }
    return nullptr;
  }
  template <class T>
  void erase() {
    std::erase_if(items_, [](const Item& i) { return i.type == std::type_index(typeid(T)); });
  }
  /// Removes every value; the room stays for the next ones.
  void clear() noexcept { items_.clear(); }

 private:
  struct Item {
    std::type_index type;
    std::shared_ptr<const void> value;
  };
  std::vector<Item> items_;
};

/// Bytes of an open file that the writer copies to its socket itself (sendfile).
struct FileRun {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

/// The client's socket as a body that moves itself sees it (`BodySource::splice_to`).
class SpliceSink {
 public:
  virtual ~SpliceSink() = default;
  /// The socket's descriptor, non-blocking. Valid until `splice_to` returns.
  virtual int fd() const noexcept = 0;
  /// Completes once the socket has room again, or with the error that ended the connection.
  virtual boost::asio::awaitable<boost::system::error_code> writable() = 0;
  /// Counts bytes that reached the socket.
  virtual void sent(std::size_t n) noexcept = 0;
};

/// How `BodySource::splice_to` ended.
struct SpliceEnd {
  /// The bytes that reached the socket.
  std::uint64_t sent = 0;
  /// The client's socket failed (the client went away); the body was dropped.
  boost::system::error_code client;
  /// Producing the body failed (its source broke, stalled or ended early).
  std::optional<core::IoError> failed;
};

/// A response body produced piece by piece (a file, a generated stream).
class BodySource {
 public:
  virtual ~BodySource() = default;
  /// The exact length when known before sending; else the body goes out chunked.
  virtual std::optional<std::uint64_t> size() const = 0;
  /// The next piece; an empty piece ends the body. The bytes stay valid until the next call.
  virtual boost::asio::awaitable<tl::expected<std::string_view, core::IoError>> next() = 0;

  /// Whether the body is a run of a plain file that `next_run` hands out. A writer reads a
  /// body either with `next` or with `next_run`, never with both.
  virtual bool has_file_runs() const noexcept { return false; }
  /// The next run of the file, checked as `next` checks its pieces; a run of length 0 ends the
  /// body. The descriptor stays open until the next call. Fails for bodies without runs.
  virtual boost::asio::awaitable<tl::expected<FileRun, core::IoError>> next_run();

  /// Whether the body can move its bytes to the client's socket itself, from a socket of its
  /// own through a pipe (splice), so they never pass through the server's memory. A writer
  /// uses either `splice_to` or the other reads, never both.
  virtual bool can_splice() const noexcept { return false; }
  /// Moves exactly `length` bytes (the body's stated size) to `sink`; anything short of that
  /// is a failure of one side. Not supported by bodies that cannot splice.
  virtual boost::asio::awaitable<SpliceEnd> splice_to(SpliceSink& sink, std::uint64_t length);
};

/// How a body ended, as its end hooks learn it.
enum class BodyEnd {
  /// Every byte reached the connection (for HEAD: the head was sent).
  Complete,
  /// Producing it failed.
  Failed,
  /// It was destroyed before it was sent to its end (the client went away, a layer replaced
  /// the answer).
  Dropped,
};

/// A response body: empty, a text held in memory, or a `BodySource`. Move-only. End hooks run
/// exactly once: when the writer reports the end with `finish`, else on destruction (Dropped).
class Body {
 public:
  Body() = default;
  static Body text(std::string data);
  /// A text that many answers share (made once, sent again and again); it stays unchanged
  /// while the body lives.
  static Body shared_text(std::shared_ptr<const std::string> data);
  static Body stream(std::unique_ptr<BodySource> source);

  Body(Body&& other) noexcept;
  Body& operator=(Body&& other) noexcept;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body();

  bool is_stream() const noexcept { return source_ != nullptr; }
  /// The text of an in-memory body (empty for a stream).
  const std::string& data() const noexcept { return shared_ ? *shared_ : data_; }
  /// The body's length when known (always for in-memory bodies).
  std::optional<std::uint64_t> size() const;
  BodySource* source() noexcept { return source_.get(); }

  /// Adds a hook that learns how the body ended. Hooks run in the order added.
  void on_end(std::function<void(BodyEnd)> hook);
  /// Reports the end; later calls and the destructor do nothing more.
  void finish(BodyEnd end) noexcept;

 private:
  std::string data_;
  std::shared_ptr<const std::string> shared_;
  std::unique_ptr<BodySource> source_;
  // Most bodies have at most one hook (the stream counter's): it needs no list.
  std::function<void(BodyEnd)> first_hook_;
  std::vector<std::function<void(BodyEnd)>> more_hooks_;
};

struct Request {
  Method method = Method::Get;
  /// The method token as sent.
  std::string method_token = "GET";
  /// The request target as sent: the path and an optional "?" and query.
  std::string target = "/";
  /// 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version = 11;
  Headers headers;
  std::string body;
  /// The body was longer than the limit of its route; the router refuses the request with 413.
  bool body_too_large = false;
  Extensions extensions;
  /// Path parameters of the matched route, by name, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;

  /// The target without its query; "/" when empty.
  std::string_view path() const noexcept;
  /// The query without its "?", when the target has one.
  std::optional<std::string_view> query() const noexcept;
  /// The value of a path parameter.
  std::optional<std::string_view> param(std::string_view name) const noexcept;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  Body body;

  /// A response with the given status, Content-Type and in-memory body.
  static Response with_body(unsigned status, std::string content_type, std::string data);
  /// Status 200, Content-Type "application/json".
  static Response json(std::string data) {
    return with_body(200, "application/json", std::move(data));
  }
  /// Status 200, Content-Type "application/json", a body text shared with other answers.
  static Response json(std::shared_ptr<const std::string> data);
};

/// Request bodies are refused (413) beyond this many bytes unless a route says otherwise.
inline constexpr std::size_t kDefaultBodyLimit = 1024 * 1024;

/// Something that answers requests: a route table, or a layer around another service. Shared
/// read-only by all connections; `call` runs concurrently on many tasks.
class Service {
 public:
  virtual ~Service() = default;
  /// Answers `req`; the caller keeps `req` alive until the answer is there.
  virtual boost::asio::awaitable<Response> call(Request& req) const = 0;
  /// The largest request body the service reads for `path` (asked before the body is read).
  virtual std::size_t body_limit(std::string_view /*path*/) const { return kDefaultBodyLimit; }
};

using ServicePtr = std::shared_ptr<const Service>;

/// A service that wraps another one; what it does not decide itself it asks the inner one.
class Layer : public Service {
 public:
  explicit Layer(ServicePtr inner) : inner_(std::move(inner)) {}
  std::size_t body_limit(std::string_view path) const override { return inner_->body_limit(path); }

 protected:
  ServicePtr inner_;
};

}  // namespace keel::transport::http
