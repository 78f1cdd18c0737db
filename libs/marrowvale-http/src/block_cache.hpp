#pragma once
// The block cache of an HTTP source: fixed-size blocks of the remote file,
// kept by block number, least recently used dropped first.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "marrowvale/dat/error.hpp"

namespace marrowvale::http::detail {

/// A bounded LRU map from block number to a shared immutable block.
///
/// Safe for concurrent use by multiple threads: one mutex guards the map and
/// the recency list, and is held only for the lookup or insertion itself,
/// never while a block is fetched. A block is shared: one handed out by
/// get() stays valid, and unchanged, for as long as the caller holds it, even
/// after the cache has dropped it.
class BlockCache {
 public:
  using Block = std::shared_ptr<const dat::Bytes>;

  /// A cache of at most `capacity` blocks; 0 keeps none (put() is a no-op).
  explicit BlockCache(std::uint64_t capacity) : capacity_(capacity) {}
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  std::uint64_t capacity() const { return capacity_; }

  /// Block `b`, now the most recently used; null when not cached.
  Block get(std::uint64_t b);

  /// Whether block `b` is cached (its recency unchanged).
  bool contains(std::uint64_t b) const;

  /// Keeps `data` as block `b`, the most recently used, dropping the least
  /// recently used blocks beyond the capacity. When `b` is cached already
  /// (two readers fetched it at once) the cached block stays: the same bytes.
  void put(std::uint64_t b, Block data);

 private:
  const std::uint64_t capacity_;
  mutable std::mutex mutex_;                        // guards lru_ and index_
  std::list<std::pair<std::uint64_t, Block>> lru_;  // most recently used first
  std::unordered_map<std::uint64_t, decltype(lru_)::iterator> index_;
};

}  // namespace marrowvale::http::detail
