#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <utility>

namespace keel::core {

/// A one-way, shareable stop flag that asynchronous tasks can await. Copies share one state,
/// which lives as long as the last copy. Every member is safe from any thread, including
/// threads that run no executor.
class StopSignal {
 public:
  using WaitSignature = void(boost::system::error_code);

  StopSignal();

  /// Sets the flag and wakes every pending wait. Idempotent.
  void stop() const noexcept;
  bool is_stopped() const noexcept;

  /// Completes once the flag is set; at once (without suspending) when it already is.
  /// A cancelled wait (for example the losing side of `||`) is unregistered and throws
  /// boost::system::system_error with operation_aborted.
  /// The returned awaitable holds its own copy of the signal.
  boost::asio::awaitable<void> wait() const { return wait_on(*this); }

  /// The same as an asynchronous operation for any completion token. Completes with no error
  /// after `stop`, with operation_aborted when cancelled through the handler's cancellation
  /// slot. The handler runs on its associated executor (else on `ex`).
  template <class Token>
  auto async_wait(boost::asio::any_io_executor ex, Token&& token) const {
    return boost::asio::async_initiate<Token, WaitSignature>(
        [](auto handler, StopSignal self, boost::asio::any_io_executor ex) {
          self.initiate_wait(boost::asio::any_completion_handler<WaitSignature>(std::move(handler)),
                             std::move(ex));
        },
        token, *this, std::move(ex));
  }

  /// Shared state; defined in the implementation only.
  struct State;

 private:
  static boost::asio::awaitable<void> wait_on(StopSignal self);
  void initiate_wait(boost::asio::any_completion_handler<WaitSignature> handler,
                     boost::asio::any_io_executor ex) const;

  std::shared_ptr<State> state_;
};

}  // namespace keel::core
