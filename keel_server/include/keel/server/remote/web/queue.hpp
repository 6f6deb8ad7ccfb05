#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

/// The message queues between a browser's Portwick connection and its session, and the byte
/// credit that paces one response.
namespace keel::server::remote::web_door {

namespace detail {
class QueueCore;
class CreditCore;
struct SenderToken;
}  // namespace detail

class QueueReceiver;

/// A sending end of a bounded message queue. Copies are further senders of the same queue; the
/// queue closes for its receiver once the last copy is gone. Safe from any thread.
class QueueSender {
 public:
  /// A sender of no queue: every send fails.
  QueueSender() = default;
  /// Waits for room, then queues `message`; false when the receiver is gone (nothing queued).
  /// Throws boost::system::system_error (operation_aborted) when cancelled.
  boost::asio::awaitable<bool> send(std::string message) const;

 private:
  friend std::pair<QueueSender, QueueReceiver> make_queue(std::size_t capacity);
  QueueSender(std::shared_ptr<detail::QueueCore> core, std::shared_ptr<detail::SenderToken> token)
      : core_(std::move(core)), token_(std::move(token)) {}
  std::shared_ptr<detail::QueueCore> core_;
  std::shared_ptr<detail::SenderToken> token_;
};

/// The one receiving end. Dropping it makes every later send fail. Move-only; one task uses it.
class QueueReceiver {
 public:
  /// A receiver of no queue: it receives nothing.
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept;
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver();

  /// The next message in order; none once every sender is gone and the queue is empty, or
  /// after `interrupt`. Throws boost::system::system_error (operation_aborted) when cancelled.
  boost::asio::awaitable<std::optional<std::string>> receive();
  /// Ends the receiving from any thread: the pending and every later `receive` give none.
  void interrupt() const noexcept;
  /// A handle that can interrupt this receiver from another task.
  std::shared_ptr<detail::QueueCore> core() const noexcept { return core_; }

 private:
  friend std::pair<QueueSender, QueueReceiver> make_queue(std::size_t capacity);
  explicit QueueReceiver(std::shared_ptr<detail::QueueCore> core) : core_(std::move(core)) {}
  void release() noexcept;
  std::shared_ptr<detail::QueueCore> core_;
};

/// A queue that holds at most `capacity` messages (at least 1).
std::pair<QueueSender, QueueReceiver> make_queue(std::size_t capacity);
/// Interrupts the receiver that `core` belongs to (see `QueueReceiver::interrupt`).
void interrupt(const std::shared_ptr<detail::QueueCore>& core) noexcept;

/// Bytes a response may still send: a counting semaphore of bytes. Safe from any thread.
class Credit {
 public:
  explicit Credit(std::uint64_t initial);
  /// Adds `n` bytes (saturating).
  void add(std::uint64_t n) const;
  /// Waits until `n` bytes are there and takes them. Throws operation_aborted when cancelled.
  boost::asio::awaitable<void> take(std::uint64_t n) const;
  std::uint64_t available() const;

 private:
  std::shared_ptr<detail::CreditCore> core_;
};

}  // namespace keel::server::remote::web_door
