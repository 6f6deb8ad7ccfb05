#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace portwick {

/// Counts the links that wait for their hello, so that connections nobody finishes cannot pile
/// up. Safe from any thread; a slot may outlive the gate.
class HelloGate {
 public:
  /// One link's place among the waiters; frees it when released or dropped. Move-only.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : count_(std::move(other.count_)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release() noexcept;

   private:
    friend class HelloGate;
    explicit Slot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };

  explicit HelloGate(std::size_t capacity);

  /// A slot, or nothing while `capacity` links wait already.
  std::optional<Slot> try_enter() noexcept;
  std::size_t waiting() const noexcept { return count_->load(); }

 private:
  std::size_t capacity_;
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

}  // namespace portwick
