#include "portwick/hello_gate.hpp"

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
  std::function<void()> dropped;
  bool held = false;
  {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->waiting.find(id_); it != state_->waiting.end()) {
      dropped = std::move(it->second);
      state_->waiting.erase(it);
      held = true;
    }
  }
  state_.reset();
  return held;
}

HelloGate::HelloGate(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), state_(std::make_shared<State>()) {}

HelloGate::Slot HelloGate::enter(std::function<void()> evict) {
  std::function<void()> oldest;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiting.size() >= capacity_) {
      auto it = state_->waiting.begin();
      oldest = std::move(it->second);
      state_->waiting.erase(it);
    }
    id = state_->next++;
    state_->waiting.emplace(id, std::move(evict));
  }
  if (oldest) oldest();
  return Slot(state_, id);
}

std::size_t HelloGate::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

}  // namespace portwick
