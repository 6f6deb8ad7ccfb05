/*
 * Keeps a bounded list of links that have yet to finish their hello, and evicts an older one when
 * a newcomer needs the place. enter() gives a Slot; its leave() returns the place and tells
 * whether it was still held, false meaning it was evicted or already left. Gate and slots share
 * the mutex and list through a shared pointer.
 */
#include "portwick/hello_gate.hpp"

#include <algorithm>
#include <utility>

namespace portwick {

HelloGate::Slot& HelloGate::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

bool HelloGate::Slot::leave() noexcept {
  if (!state_) return false;
  // Declared outside the locked block, so the waiter's callbacks are destroyed after the mutex is
  // released.
  Waiter dropped;
  bool held = false;
  {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->waiting.find(id_); it != state_->waiting.end()) {
      dropped = std::move(it->second.waiter);
      state_->waiting.erase(it);
      held = true;
    }
  }
  state_.reset();
  return held;
}

HelloGate::HelloGate(Limits limits) : limits_(limits), state_(std::make_shared<State>()) {
  // Zero limits still admit one waiter, and the ceiling never lies below the capacity.
  limits_.capacity = std::max<std::size_t>(limits_.capacity, 1);
  limits_.ceiling = std::max(limits_.ceiling, limits_.capacity);
}

HelloGate::Slot HelloGate::enter(Waiter waiter, Clock::time_point now) {
  std::function<void()> evict;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    auto& waiting = state_->waiting;
    if (waiting.size() >= limits_.capacity) {
      auto stranger = waiting.end();  // the oldest silent one past the grace
      auto silent = waiting.end();    // the oldest silent one
      for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        const auto& heard = it->second.waiter.heard;
        if (heard && heard()) continue;
        if (silent == waiting.end()) silent = it;
        if (now - it->second.since >= limits_.grace) {
          stranger = it;
          break;
        }
      }
      auto victim = stranger;
      // With capacity 2 and ceiling 4, a third waiter evicts only a silent one past the grace,
      // else the list grows; a fifth always evicts someone.
      if (victim == waiting.end() && waiting.size() >= limits_.ceiling) {
        victim = silent != waiting.end() ? silent : waiting.begin();
      }
      if (victim != waiting.end()) {
        evict = std::move(victim->second.waiter.evict);
        waiting.erase(victim);
      }
    }
    id = state_->next++;
    waiting.emplace(id, Entry{std::move(waiter), now});
  }
  // Called without the mutex, so the callback may use the gate.
  if (evict) evict();
  return Slot(state_, id);
}

std::size_t HelloGate::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

}  // namespace portwick
