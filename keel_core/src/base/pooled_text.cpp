#include "keel/core/pooled_text.hpp"

#include <mutex>
#include <unordered_set>

namespace keel::core {

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Append-only: a node's string never moves or changes once in, so handed-out pointers stay
// valid for the life of the process and are read without the lock.
class TextTable {
 public:
  const std::string* find_or_add(std::string_view text) {
    const std::lock_guard lock(mutex_);
    if (auto it = texts_.find(text); it != texts_.end()) return &*it;
    if (texts_.size() >= PooledText::kMaxPooledTexts) return nullptr;
    return &*texts_.emplace(text).first;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> texts_;
};

TextTable& table() {
  // Never destroyed: values in static records may be released after it would be.
  static TextTable* const t = new TextTable;
  return *t;
}

}  // namespace

const std::string& PooledText::empty_text() noexcept {
  static const std::string* const empty = new std::string;
  return *empty;
}

PooledText::PooledText(std::string_view text) {
  if (text.empty()) return;
  if (text.size() <= kMaxPooledSize) {
    if (const std::string* shared = table().find_or_add(text)) {
      bits_ = reinterpret_cast<std::uintptr_t>(shared);
      return;
    }
  }
  bits_ = reinterpret_cast<std::uintptr_t>(new std::string(text)) | kOwned;
}

PooledText::PooledText(const PooledText& other) : bits_(other.bits_) {
  if ((bits_ & kOwned) != 0)
    bits_ = reinterpret_cast<std::uintptr_t>(new std::string(other.str())) | kOwned;
}

PooledText& PooledText::operator=(const PooledText& other) {
  if (this != &other) {
    PooledText copy(other);
    *this = std::move(copy);
  }
  return *this;
}

PooledText& PooledText::operator=(PooledText&& other) noexcept {
  if (this != &other) {
    release();
    bits_ = other.bits_;
    other.bits_ = 0;
  }
  return *this;
}

void PooledText::release() noexcept {
  if ((bits_ & kOwned) != 0) delete reinterpret_cast<std::string*>(bits_ & ~kOwned);
  bits_ = 0;
}

}  // namespace keel::core
