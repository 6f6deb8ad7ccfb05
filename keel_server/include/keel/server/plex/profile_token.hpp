#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

/// The Plex Home profile's server token of the task at hand: set for one piece of
/// asynchronous work and seen by every step of it across its waits, and by no other task.
/// It travels with the work's executor, so each resumption of the work runs with it.
namespace keel::server::plex {

namespace detail {
/// The value of the task running on this thread right now; none outside every scope.
const std::string* current_profile_token() noexcept;
/// Ends the value for the rest of the function running now.
void clear_profile_token() noexcept;

class ProfileTokenSet {
 public:
  explicit ProfileTokenSet(const std::string* token) noexcept;
  ~ProfileTokenSet();
  ProfileTokenSet(const ProfileTokenSet&) = delete;
  ProfileTokenSet& operator=(const ProfileTokenSet&) = delete;

 private:
  const std::string* previous_;
};

/// An executor that runs every function it is given with the token set.
template <class Inner>
class ProfileTokenExecutor {
 public:
  ProfileTokenExecutor(Inner inner, std::shared_ptr<const std::string> token)
      : inner_(std::move(inner)), token_(std::move(token)) {}

  template <class P, class = std::enable_if_t<boost::asio::can_query<const Inner&, P>::value>>
  decltype(auto) query(const P& p) const {
    return boost::asio::query(inner_, p);
  }
  template <class P, class = std::enable_if_t<boost::asio::can_require<const Inner&, P>::value>>
  auto require(const P& p) const {
    using R = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return ProfileTokenExecutor<R>(boost::asio::require(inner_, p), token_);
  }
  template <class P, class = std::enable_if_t<boost::asio::can_prefer<const Inner&, P>::value>>
  auto prefer(const P& p) const {
    using R = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
    return ProfileTokenExecutor<R>(boost::asio::prefer(inner_, p), token_);
  }
  template <class F>
  void execute(F&& f) const {
    boost::asio::execution::execute(inner_, [token = token_, f = std::forward<F>(f)]() mutable {
      ProfileTokenSet set(token.get());
      std::move(f)();
    });
  }
  const Inner& inner() const noexcept { return inner_; }
  friend bool operator==(const ProfileTokenExecutor& a, const ProfileTokenExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.token_ == b.token_;
  }
  friend bool operator!=(const ProfileTokenExecutor& a, const ProfileTokenExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class>
  friend class ProfileTokenExecutor;
  Inner inner_;
  std::shared_ptr<const std::string> token_;
};
}  // namespace detail

/// The executor `ex` runs on, without the profile token a scope added to it: for tasks that
/// start inside a scope and must not speak with its token.
inline boost::asio::any_io_executor without_profile_token(boost::asio::any_io_executor ex) {
  using Scoped = detail::ProfileTokenExecutor<boost::asio::any_io_executor>;
  while (const auto* scoped = ex.target<Scoped>()) {
    boost::asio::any_io_executor inner = scoped->inner();
    ex = std::move(inner);
  }
  return ex;
}

/// Runs `work` with the profile's server token as the token of every Plex Media Server request
/// it builds. Other tasks do not see it. The work's own executor carries the token, so a task
/// that `work` starts must be spawned on `without_profile_token(executor)`, not on it.
template <class T>
boost::asio::awaitable<T> with_profile_token(std::string token, boost::asio::awaitable<T> work) {
  auto ex = co_await boost::asio::this_coro::executor;
  detail::ProfileTokenExecutor<boost::asio::any_io_executor> scoped(
      ex, std::make_shared<const std::string>(std::move(token)));
  auto scoped_work = [](boost::asio::awaitable<T> w) -> boost::asio::awaitable<T> {
    auto clear = [] { detail::clear_profile_token(); };
    if constexpr (std::is_void_v<T>) {
      co_await std::move(w);
      // The caller resumes on this thread right after: it must not see the token.
      clear();
    } else {
      T result = co_await std::move(w);
      clear();
      co_return result;
    }
  };
  co_return co_await boost::asio::co_spawn(boost::asio::any_io_executor(scoped),
                                           scoped_work(std::move(work)),
                                           boost::asio::use_awaitable);
}

}  // namespace keel::server::plex
