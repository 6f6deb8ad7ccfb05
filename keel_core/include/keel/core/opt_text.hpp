#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace keel::core {

/// An optional text in one pointer, for record members that are usually absent: a
/// `std::optional<std::string>` takes 40 bytes whether it holds a text or not, and a large
/// library keeps several of them per title. Reads and compares like the optional it replaces.
/// Copies share one block (its count is atomic, so copies may live on any thread); changing a
/// shared text through `*` or `->` gives this copy a block of its own first. The texts a title
/// shows while it waits ("Reading file details") are the same for thousands of titles at once.
class OptText {
 public:
  OptText() noexcept = default;
  OptText(std::nullopt_t) noexcept {}
  OptText(std::string text) : block_(make(std::move(text))) {}
  OptText(const char* text) : OptText(std::string(text)) {}
  OptText(std::string_view text) : OptText(std::string(text)) {}
  OptText(const std::optional<std::string>& text) : block_(text ? make(*text) : nullptr) {}
  OptText(std::optional<std::string>&& text) : block_(text ? make(std::move(*text)) : nullptr) {}
  OptText(const OptText& other) noexcept : block_(other.block_) { retain(); }
  OptText(OptText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  OptText& operator=(const OptText& other) noexcept {
    OptText copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  OptText& operator=(OptText&& other) noexcept {
    OptText taken(std::move(other));
    std::swap(block_, taken.block_);
    return *this;
  }
  OptText& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  ~OptText() { reset(); }

  bool has_value() const noexcept { return block_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const std::string& operator*() const noexcept { return block_->text; }
  std::string& operator*() { return own(); }
  const std::string* operator->() const noexcept { return block_ ? &block_->text : nullptr; }
  std::string* operator->() { return block_ ? &own() : nullptr; }
  /// Throws std::bad_optional_access when absent.
  const std::string& value() const {
    if (!block_) throw std::bad_optional_access();
    return block_->text;
  }
  std::string value_or(std::string_view fallback) const {
    return block_ ? block_->text : std::string(fallback);
  }
  void reset() noexcept {
    Block* block = std::exchange(block_, nullptr);
    if (block == nullptr || block == shared_empty()) return;
    if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block;
  }
  template <class... Args>
  std::string& emplace(Args&&... args) {
    auto* made = new Block{std::string(std::forward<Args>(args)...)};
    reset();
    block_ = made;
    return block_->text;
  }
  /// A copy as the optional it stands for. Explicit: a function that takes an optional and
  /// hands back a pointer into it would otherwise point into a temporary.
  explicit operator std::optional<std::string>() const {
    return block_ ? std::optional<std::string>(block_->text) : std::nullopt;
  }

  friend bool operator==(const OptText& a, const OptText& b) noexcept {
    return a.block_ == b.block_ || (a.block_ && b.block_ && a.block_->text == b.block_->text);
  }
  friend bool operator==(const OptText& a, std::nullopt_t) noexcept { return !a.block_; }
  friend bool operator==(const OptText& a, const std::optional<std::string>& b) noexcept {
    return a.has_value() == b.has_value() && (!b || a.block_->text == *b);
  }
  friend bool operator==(const OptText& a, std::string_view b) noexcept {
    return a.block_ && a.block_->text == b;
  }
  friend bool operator==(const OptText& a, const std::string& b) noexcept {
    return a == std::string_view(b);
  }
  friend bool operator==(const OptText& a, const char* b) noexcept {
    return a == std::string_view(b);
  }
  /// For test failure messages.
  friend void PrintTo(const OptText& t, std::ostream* os) {
    if (t) {
      *os << '"' << *t << '"';
    } else {
      *os << "(nullopt)";
    }
  }

 private:
  struct Block {
    std::string text;
    std::atomic<std::uint32_t> refs{1};
  };

  // A present empty text (a record's "the usual value") takes no block: it points at one
  // shared empty block, never counted, freed or written; changing it through `*` or `->`
  // makes a block first.
  static Block* shared_empty() noexcept {
    static Block empty;
    return &empty;
  }
  static Block* make(std::string text) {
    return text.empty() ? shared_empty() : new Block{std::move(text)};
  }
  void retain() noexcept {
    if (block_ != nullptr && block_ != shared_empty())
      block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  // This copy's own block, for a change.
  std::string& own() {
    if (block_ == shared_empty() || block_->refs.load(std::memory_order_acquire) != 1) {
      auto* copy = new Block{block_->text};
      reset();
      block_ = copy;
    }
    return block_->text;
  }

  // Null when absent; shared with other copies.
  Block* block_ = nullptr;
};

}  // namespace keel::core
