// The block cache: least recently used dropped first, the first copy of a
// block kept, nothing kept at capacity 0, blocks handed out outliving it.

#include "block_cache.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using marrowvale::dat::Bytes;
using marrowvale::http::detail::BlockCache;

BlockCache::Block block(std::uint8_t fill) {
  return std::make_shared<const Bytes>(4, fill);
}

TEST(HttpBlockCache, DropsTheLeastRecentlyUsed) {
  BlockCache cache(2);
  cache.put(1, block(1));
  cache.put(2, block(2));
  ASSERT_TRUE(cache.get(1));  // 2 is now the least recently used
  cache.put(3, block(3));
  EXPECT_TRUE(cache.contains(1));
  EXPECT_FALSE(cache.contains(2));
  EXPECT_TRUE(cache.contains(3));
  // contains() leaves the order alone: 1 is still older than 3.
  cache.put(4, block(4));
  EXPECT_FALSE(cache.contains(1));
  EXPECT_TRUE(cache.contains(3));
  EXPECT_EQ(cache.get(2), nullptr);
}

TEST(HttpBlockCache, KeepsTheFirstCopyAndHandsOutBlocksThatOutliveIt) {
  BlockCache cache(1);
  cache.put(7, block(1));
  cache.put(7, block(2));  // a racing reader's copy: the cached one stays
  auto held = cache.get(7);
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)[0], 1);
  cache.put(8, block(3));  // drops 7
  EXPECT_FALSE(cache.contains(7));
  EXPECT_EQ(*held, Bytes(4, 1));
}

TEST(HttpBlockCache, CapacityZeroKeepsNothing) {
  BlockCache cache(0);
  cache.put(0, block(1));
  EXPECT_FALSE(cache.contains(0));
  EXPECT_EQ(cache.get(0), nullptr);
}

}  // namespace
