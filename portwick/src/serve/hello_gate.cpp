#include "portwick/hello_gate.hpp"

namespace portwick {

HelloGate::Slot& HelloGate::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    count_ = std::move(other.count_);
  }
  return *this;
}

void HelloGate::Slot::release() noexcept {
  if (count_) count_->fetch_sub(1);
  count_.reset();
}

HelloGate::HelloGate(std::size_t capacity)
    : capacity_(capacity), count_(std::make_shared<std::atomic<std::size_t>>(0)) {}

std::optional<HelloGate::Slot> HelloGate::try_enter() noexcept {
  std::size_t now = count_->load();
  do {
    if (now >= capacity_) return std::nullopt;
  } while (!count_->compare_exchange_weak(now, now + 1));
  return Slot(count_);
}

}  // namespace portwick
