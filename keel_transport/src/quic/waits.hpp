#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace keel::transport::quic::detail {

using ErrorCode = boost::system::error_code;
using WaitHandler = boost::asio::any_completion_handler<void(ErrorCode)>;
using IoHandler = boost::asio::any_completion_handler<void(ErrorCode, std::size_t)>;

/// Runs `h` with `args` on its associated executor (else `ex`), never inline. Its cancellation
/// slot is cleared first, so a late cancellation cannot reach a completed wait.
template <class Handler, class... Args>
void post_completion(Handler h, const boost::asio::any_io_executor& ex, Args... args) {
  auto slot = boost::asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) slot.clear();
  auto target = boost::asio::get_associated_executor(h, ex);
  // Posted to `ex` and from there dispatched to the handler's own executor.
  boost::asio::post(ex, boost::asio::bind_executor(target, [h = std::move(h), args...]() mutable {
                      std::move(h)(args...);
                    }));
}

/// Waits of one kind on one object (a connection's accepted streams, its handshake, ...),
/// guarded by the endpoint's lock. A woken wait only means "look again".
class WaitSet {
 public:
  /// Under `mu`. `keep` keeps the owner alive while a cancellation may still look for the wait.
  void add(WaitHandler h, boost::asio::any_io_executor ex, std::mutex& mu,
           std::shared_ptr<void> keep) {
    const auto id = next_++;
    auto slot = boost::asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) {
      slot.assign([this, id, &mu, keep = std::move(keep)](boost::asio::cancellation_type) {
        std::lock_guard lock(mu);
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        auto e = std::move(it->second);
        entries_.erase(it);
        post_completion(std::move(e.handler), e.ex,
                        ErrorCode(boost::asio::error::operation_aborted));
      });
    }
    entries_.emplace(id, Entry{std::move(h), std::move(ex)});
  }

  /// Under the lock: completes every wait with success.
  void wake_all() {
    auto entries = std::move(entries_);
    entries_.clear();
    for (auto& [id, e] : entries) post_completion(std::move(e.handler), e.ex, ErrorCode());
  }

  bool empty() const noexcept { return entries_.empty(); }

 private:
  struct Entry {
    WaitHandler handler;
    boost::asio::any_io_executor ex;
  };
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 0;
};

/// The one pending read or write of a stream, guarded by the endpoint's lock.
template <class Buffer>
class IoSlot {
 public:
  bool pending() const noexcept { return handler_.has_value(); }
  Buffer buffer() const noexcept { return buffer_; }
  /// Bytes already placed in the buffer of a pending read; a cancelled read completes with
  /// them, so they are never lost.
  std::size_t filled() const noexcept { return filled_; }
  void fill(std::size_t n) noexcept { filled_ += n; }

  /// Under `mu`.
  void set(IoHandler h, Buffer b, boost::asio::any_io_executor ex, std::mutex& mu,
           std::shared_ptr<void> keep) {
    const auto id = ++generation_;
    auto slot = boost::asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) {
      slot.assign([this, id, &mu, keep = std::move(keep)](boost::asio::cancellation_type) {
        std::lock_guard lock(mu);
        if (generation_ != id || !handler_) return;
        if (filled_ > 0) {
          complete(ErrorCode(), filled_);
        } else {
          complete(ErrorCode(boost::asio::error::operation_aborted), 0);
        }
      });
    }
    handler_.emplace(std::move(h));
    buffer_ = b;
    filled_ = 0;
    ex_ = std::move(ex);
  }

  /// Under the lock.
  void complete(ErrorCode ec, std::size_t n) {
    if (!handler_) return;
    auto h = std::move(*handler_);
    handler_.reset();
    filled_ = 0;
    ++generation_;
    post_completion(std::move(h), ex_, ec, n);
  }

 private:
  std::optional<IoHandler> handler_;
  Buffer buffer_{};
  std::size_t filled_ = 0;
  boost::asio::any_io_executor ex_;
  std::uint64_t generation_ = 0;
};

}  // namespace keel::transport::quic::detail
