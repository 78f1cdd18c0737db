#pragma once
// What a run of zstd frames can decode to, read off their frame and block
// headers without decoding them: a decoder's output buffer is sized from
// this, never from a size that a frame merely declares.

#include <cstdint>
#include <optional>
#include <span>

namespace marrowvale::dat::detail {

struct FrameBound {
  /// The most the blocks can yield: a raw or RLE block exactly its stated
  /// size, a compressed block at most 128 KiB.
  std::uint64_t can_yield = 0;
  /// The sum of the content sizes the frames state; empty when one of them
  /// leaves its size out.
  std::optional<std::uint64_t> declared = 0;
};

/// The bound of `bytes`, which must be whole zstd frames (skippable ones
/// included) and nothing else; nothing when they are not, or are empty.
std::optional<FrameBound> frame_bound(std::span<const std::uint8_t> bytes);

}  // namespace marrowvale::dat::detail
