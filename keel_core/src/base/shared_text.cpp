/*
 * Stores text in one heap block with a reference count, and the last release frees the block.
 * Empty text needs no block, which release() accepts as a null pointer.
 */
#include "keel/core/shared_text.hpp"

#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace keel::core {

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  if (text.size() >= std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("SharedText: text too long");
  // One block: the count, the size and the characters with their terminating null.
  void* raw = ::operator new(offsetof(Block, chars) + text.size() + 1);
  auto* block = static_cast<Block*>(raw);
  new (&block->refs) std::atomic<std::uint32_t>(1);
  block->size = static_cast<std::uint32_t>(text.size());
  std::memcpy(block->chars, text.data(), text.size());
  block->chars[text.size()] = '\0';
  block_ = block;
}

void SharedText::release() noexcept {
  if (block_ == nullptr) return;
  // fetch_sub returns the count before the drop, so 1 means the last owner. Acquire-release order
  // puts the other owners' earlier uses before the delete.
  if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->refs.~atomic();
    ::operator delete(static_cast<void*>(block_));
  }
  block_ = nullptr;
}

}  // namespace keel::core
