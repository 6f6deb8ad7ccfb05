#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keel/transport/http/message.hpp"

namespace keel::transport::testing {

/// Runs one call of `svc` to its end on a private runtime and gives the answer.
inline http::Response call(const http::Service& svc, http::Request& req) {
  boost::asio::io_context io;
  std::optional<http::Response> out;
  std::exception_ptr err;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await svc.call(req)); },
      [&](std::exception_ptr e) { err = e; });
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

inline http::Request request(http::Method m, std::string target) {
  http::Request r;
  r.method = m;
  r.method_token = std::string(http::method_text(m));
  r.target = std::move(target);
  return r;
}

/// A service that answers with what `make` builds and remembers the requests it saw.
class ScriptedService final : public http::Service {
 public:
  using Make = std::function<http::Response(http::Request&)>;
  explicit ScriptedService(Make make) : make_(std::move(make)) {}
  boost::asio::awaitable<http::Response> call(http::Request& req) const override {
    ++calls;
    co_return make_(req);
  }
  mutable int calls = 0;

 private:
  Make make_;
};

/// A streamed body made of fixed pieces, optionally failing after them.
class PiecesSource final : public http::BodySource {
 public:
  explicit PiecesSource(std::vector<std::string> pieces, bool fail_at_end = false)
      : pieces_(std::move(pieces)), fail_(fail_at_end) {}
  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  boost::asio::awaitable<tl::expected<std::string_view, core::IoError>> next() override {
    if (i_ < pieces_.size()) co_return std::string_view(pieces_[i_++]);
    if (fail_) co_return tl::make_unexpected(core::IoError::of_kind(core::IoErrorKind::Other));
    co_return std::string_view();
  }

 private:
  std::vector<std::string> pieces_;
  bool fail_;
  std::size_t i_ = 0;
};

}  // namespace keel::transport::testing
