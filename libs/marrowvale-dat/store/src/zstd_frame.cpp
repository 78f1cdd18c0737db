/*
 * Walks concatenated zstd frames header by header without decompressing, passing over skippable
 * frames by their stated length. For each real frame it adds the content size the frame declares
 * and the most its blocks can produce. Any truncation, unknown magic, reserved block type or
 * overflowing sum yields nothing rather than a partial bound.
 */
#include "zstd_frame.hpp"

#include <zstd.h>

#include <cstddef>

#include "marrowvale/common/byte_order.hpp"

namespace marrowvale::dat::detail {

namespace {

using common::load_le;

constexpr std::uint32_t kFrameMagic = 0xFD2FB528;
constexpr std::uint32_t kSkippableMagicMask = 0xFFFFFFF0;
constexpr std::uint32_t kSkippableMagic = 0x184D2A50;
// The largest a compressed block may decode to, so each compressed block is counted at this much.
constexpr std::uint64_t kMaxBlockOutput = 128 * 1024;

// A block header is three bytes, little-endian.
std::uint32_t block_header(const std::uint8_t* p) {
  return std::uint32_t{load_le<std::uint16_t>(p)} | std::uint32_t{p[2]} << 16;
}

}  // namespace

std::optional<FrameBound> frame_bound(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  FrameBound bound;
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  auto take = [&](std::size_t n) {
    if (n > left) return false;
    p += n;
    left -= n;
    return true;
  };
  while (left > 0) {
    if (left < 4) return std::nullopt;
    const auto magic = load_le<std::uint32_t>(p);
    if ((magic & kSkippableMagicMask) == kSkippableMagic) {
      if (left < 8) return std::nullopt;
      // A skippable frame is its magic, a 4-byte little-endian length, then that many bytes.
      if (!take(8 + std::size_t{load_le<std::uint32_t>(p + 4)})) return std::nullopt;
      continue;
    }
    if (magic != kFrameMagic) return std::nullopt;
    // Called before take(4) because it parses the frame header starting at the magic.
    const unsigned long long content = ZSTD_getFrameContentSize(p, left);
    if (content == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    if (content == ZSTD_CONTENTSIZE_UNKNOWN) {
      // One frame without a size makes the sum unknown for the whole run; later frames do not
      // revive it.
      bound.declared.reset();
    } else if (bound.declared &&
               __builtin_add_overflow(*bound.declared, content, &*bound.declared)) {
      return std::nullopt;
    }
    // Cannot fail: at least four bytes were checked above.
    take(4);
    if (left < 1) return std::nullopt;
    const std::uint8_t descriptor = p[0];
    const unsigned fcs_flag = descriptor >> 6;
    const bool single_segment = (descriptor >> 5) & 1;
    const bool checksum = (descriptor >> 2) & 1;
    constexpr std::size_t kDictIdSize[] = {0, 1, 2, 4};
    constexpr std::size_t kContentSizeSize[] = {0, 2, 4, 8};
    // Descriptor byte, a window byte unless single-segment, the dictionary id, then the content
    // size. With flag 0, a single-segment frame still carries a 1-byte size, so descriptor 0x20
    // gives 1+0+0+1 = 2.
    const std::size_t header =
        1 + (single_segment ? 0 : 1) + kDictIdSize[descriptor & 3] +
        (fcs_flag == 0 ? (single_segment ? 1 : 0) : kContentSizeSize[fcs_flag]);
    if (!take(header)) return std::nullopt;
    for (bool last = false; !last;) {
      if (left < 3) return std::nullopt;
      const std::uint32_t block = block_header(p);
      take(3);
      last = (block & 1) != 0;
      // Bit 0 marks the last block, bits 1-2 the type, bits 3-23 the size.
      const std::uint32_t size = block >> 3;
      switch ((block >> 1) & 3) {
        case 0:  // raw
          if (!take(size)) return std::nullopt;
          bound.can_yield += size;
          break;
        case 1:  // RLE: one byte repeated `size` times
          // On disk an RLE block is one byte, whatever its size says.
          if (!take(1)) return std::nullopt;
          bound.can_yield += size;
          break;
        case 2:
          if (!take(size)) return std::nullopt;
          bound.can_yield += kMaxBlockOutput;
          break;
        default:
          return std::nullopt;
      }
    }
    // The checksum flag adds a 4-byte checksum after the last block.
    if (checksum && !take(4)) return std::nullopt;
  }
  return bound;
}

}  // namespace marrowvale::dat::detail
