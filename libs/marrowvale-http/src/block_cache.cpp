/*
 * Keeps the LRU block cache: lru_ orders blocks most recent first, index_ maps each block number
 * to its list node, and each method locks the mutex so the two always agree.
 */
#include "block_cache.hpp"

namespace marrowvale::http::detail {

BlockCache::Block BlockCache::get(std::uint64_t b) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(b);
  if (it == index_.end()) return nullptr;
  // splice moves the node to the front, and the iterator index_ holds for it stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

bool BlockCache::contains(std::uint64_t b) const {
  std::lock_guard lock(mutex_);
  return index_.contains(b);
}

void BlockCache::put(std::uint64_t b, Block data) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(b); it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return;  // fetched twice by racing readers: the same bytes
  }
  lru_.emplace_front(b, std::move(data));
  index_.emplace(b, lru_.begin());
  while (index_.size() > capacity_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

}  // namespace marrowvale::http::detail
