/*
 * Keeps finished pictures in memory under a byte budget, with one mutex guarding the map, the
 * insertion order and the running total. Eviction is by age of insertion; a read does not renew an
 * entry.
 */
#include "keel/server/api/thumb.hpp"

namespace keel::server::api::thumb {

SharedBytes ThumbCache::get(const ThumbKey& key) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : found->second;
}

void ThumbCache::put(const ThumbKey& key, SharedBytes bytes) {
  if (!bytes) return;
  std::lock_guard lock(mutex_);
  // The first picture stored under a key stays, so order_ holds each key once.
  if (entries_.contains(key)) return;
  const std::uint64_t size = bytes->size();
  if (size > kCacheBudget) return;
  total_ += size;
  order_.push_back(key);
  entries_.emplace(key, std::move(bytes));
  // A single picture never exceeds the budget, so this stops before evicting the one just added.
  while (total_ > kCacheBudget && !order_.empty()) {
    auto oldest = entries_.find(order_.front());
    if (oldest != entries_.end()) {
      total_ -= oldest->second->size();
      entries_.erase(oldest);
    }
    order_.pop_front();
  }
}

std::uint64_t ThumbCache::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t ThumbCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace keel::server::api::thumb
