/*
 * Keeps a text either in chars_ itself or in a heap block whose pointer and size are stored in
 * chars_, with tag_ holding the inline length or kOnHeap. Moving either form is a byte copy, after
 * which the source must be reset to empty so that just one object owns the block.
 */
#include "keel/core/inline_text.hpp"

#include <cstring>
#include <new>

namespace keel::core {

InlineText::InlineText(std::string_view text) {
  if (text.size() <= kInline) {
    set_inline(text);
    return;
  }
  Heap h{static_cast<char*>(::operator new(text.size() + 1)), text.size()};
  std::memcpy(h.data, text.data(), text.size());
  h.data[text.size()] = '\0';
  std::memcpy(chars_, &h, sizeof h);
  tag_ = kOnHeap;
}

InlineText::InlineText(InlineText&& other) noexcept {
  std::memcpy(chars_, other.chars_, sizeof chars_);
  tag_ = other.tag_;
  other.set_inline({});
}

InlineText& InlineText::operator=(const InlineText& other) {
  if (this != &other) {
    // Copying first means that a failed allocation leaves this text unchanged.
    InlineText copy(other);
    *this = std::move(copy);
  }
  return *this;
}

InlineText& InlineText::operator=(InlineText&& other) noexcept {
  if (this != &other) {
    release();
    std::memcpy(chars_, other.chars_, sizeof chars_);
    tag_ = other.tag_;
    other.set_inline({});
  }
  return *this;
}

std::string_view InlineText::view() const noexcept {
  if (!on_heap()) return std::string_view(chars_, tag_);
  const Heap h = heap();
  return std::string_view(h.data, h.size);
}

InlineText::Heap InlineText::heap() const noexcept {
  Heap h;
  std::memcpy(&h, chars_, sizeof h);
  return h;
}

void InlineText::set_inline(std::string_view text) noexcept {
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (!text.empty()) std::memcpy(chars_, text.data(), text.size());
  chars_[text.size()] = '\0';
  tag_ = static_cast<std::uint8_t>(text.size());
}

void InlineText::release() noexcept {
  if (on_heap()) ::operator delete(heap().data);
  // Resets the tag, so a second release does not free the block again.
  set_inline({});
}

}  // namespace keel::core
