// The frame bound that sizes every decompression buffer: what it reads
// off frame and block headers must bound what the decoder really produces,
// and bytes that are not whole frames must be refused before any allocation.

// For ZSTD_frameHeaderSize and ZSTD_writeSkippableFrame.
#define ZSTD_STATIC_LINKING_ONLY
#include "zstd_frame.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "marrowvale/forge/hostile.hpp"
#include "payload_codec.hpp"
#include "test_support.hpp"

using namespace marrowvale::dat;
using marrowvale::dat::detail::frame_bound;
using marrowvale::forge::ZSTD_BLOCK_SIZE;

namespace {

// What one compressed block may decode to.
constexpr std::uint64_t kBlock = ZSTD_BLOCK_SIZE;

// Settings in params are applied after level 3, so they can override it; the buffer is sized by
// ZSTD_compressBound and trimmed to the frame's length, and any compression error aborts the test.
Bytes compress(const Bytes& data, std::vector<std::pair<ZSTD_cParameter, int>> params = {}) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  for (const auto& [param, value] : params) ZSTD_CCtx_setParameter(cctx, param, value);
  Bytes frame(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) std::abort();
  frame.resize(n);
  return frame;
}

// Text that compresses well but is no run of one byte.
Bytes text(std::size_t n) {
  // Repeating this line gives input that compresses well without being a single repeated byte.
  const std::string line = "spell table line, component list, formula\n";
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(line[i % line.size()]);
  return b;
}

// Takes the left side by value, so concatenating never alters either operand.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Eight header bytes, then content bytes all equal to 7, written with magic variant 0.
Bytes skippable(std::size_t content) {
  Bytes f(8 + content);
  const std::size_t n =
      ZSTD_writeSkippableFrame(f.data(), f.size(), Bytes(content, 7).data(), content, 0);
  if (ZSTD_isError(n)) std::abort();
  return f;
}

// Size of the frame header that precedes the first block header.
std::size_t header_size(const Bytes& frame) {
  return ZSTD_frameHeaderSize(frame.data(), frame.size());
}

// The expected result of frame_bound: can_yield is what the decoder may produce at most, declared
// is the summed content size when every frame states one.
struct Bound {
  std::uint64_t can_yield;
  std::optional<std::uint64_t> declared;
};

}  // namespace

TEST(FrameBound, FollowsTheBlocksAndRefusesWhatIsNotWholeFrames) {
  const Bytes noise = test_support::noise_bytes(1000, 11);
  // The noise does not compress, so the frame holds one raw block whose size is known exactly:
  // 1000.
  const Bytes raw = compress(noise);  // incompressible: one raw block
  const Bytes packed = compress(text(10'000));
  const Bytes unsized = compress(text(10'000), {{ZSTD_c_contentSizeFlag, 0}});
  const Bytes summed = compress(text(10'000), {{ZSTD_c_checksumFlag, 1}});
  // Shows that the text really compressed, so its block is a compressed block and not a raw one.
  ASSERT_LT(packed.size(), 1000u);

  // Keeps the frame header and two of the three block-header bytes.
  Bytes cut_block_header(raw.begin(),
                         raw.begin() + static_cast<std::ptrdiff_t>(header_size(raw) + 2));
  Bytes reserved_type = raw;
  // Bits 1–2 of the first block-header byte hold the block type; setting both gives type 3.
  reserved_type[header_size(raw)] =
      static_cast<std::uint8_t>(reserved_type[header_size(raw)] | 0x06);  // block type 3
  Bytes wrong_magic = packed;
  // Flipping the low bit of the first byte makes the magic number wrong.
  wrong_magic[0] = static_cast<std::uint8_t>(wrong_magic[0] ^ 1);
  Bytes lying_skip = skippable(5);
  // Byte 4 is the low byte of the skippable frame's four-byte little-endian size.
  lying_skip[4] = 6;  // says 6 bytes, holds 5

  struct Row {
    const char* what;
    Bytes bytes;
    std::optional<Bound> expected;
  };
  // A compressed block is bounded by the block size, not by its declared size; a frame without a
  // size makes any sum unknown; skippable frames add nothing; anything else that is not a run of
  // whole, well-formed frames gives no bound at all.
  const Row rows[] = {
      {"raw block: exactly its size", raw, Bound{1000, 1000}},
      {"compressed block: at most 128 KiB", packed, Bound{kBlock, 10'000}},
      {"no content size", unsized, Bound{kBlock, std::nullopt}},
      {"content checksum after the last block", summed, Bound{kBlock, 10'000}},
      {"raw blocks", marrowvale::forge::zstd_raw_blocks(2 * ZSTD_BLOCK_SIZE, 2),
       Bound{2 * kBlock, 2 * kBlock}},
      {"RLE blocks: their size from one byte each", marrowvale::forge::zstd_rle_blocks(3),
       Bound{3 * kBlock, std::nullopt}},
      {"two frames add up", raw + packed, Bound{1000 + kBlock, 11'000}},
      {"one frame without a size leaves the sum unknown", packed + unsized,
       Bound{2 * kBlock, std::nullopt}},
      {"skippable frames yield nothing", skippable(5) + raw + skippable(0), Bound{1000, 1000}},
      {"nothing at all", Bytes{}, std::nullopt},
      {"trailing bytes shorter than a magic", packed + Bytes{1, 2, 3}, std::nullopt},
      {"trailing bytes that are no frame", packed + Bytes{1, 2, 3, 4}, std::nullopt},
      {"wrong magic", wrong_magic, std::nullopt},
      {"frame header cut short", Bytes(packed.begin(), packed.begin() + 5), std::nullopt},
      {"block header cut short", cut_block_header, std::nullopt},
      {"last block cut short", Bytes(raw.begin(), raw.end() - 1), std::nullopt},
      {"checksum cut short", Bytes(summed.begin(), summed.end() - 1), std::nullopt},
      {"reserved block type", reserved_type, std::nullopt},
      {"skippable frame past the end", lying_skip, std::nullopt},
      {"skippable frame header cut short", Bytes{0x50, 0x2A, 0x4D, 0x18, 0}, std::nullopt},
  };
  for (const auto& row : rows) {
    const auto got = frame_bound(row.bytes);
    // Acceptance must match the row before the values are compared.
    ASSERT_EQ(got.has_value(), row.expected.has_value()) << row.what;
    if (!got) {
      // The decoder itself refuses them too (it reads no input as no frame).
      if (!row.bytes.empty()) {
        Bytes out(4 * kBlock);
        EXPECT_TRUE(ZSTD_isError(
            ZSTD_decompress(out.data(), out.size(), row.bytes.data(), row.bytes.size())))
            << row.what;
      }
      continue;
    }
    // Both fields must match the row exactly.
    EXPECT_EQ(got->can_yield, row.expected->can_yield) << row.what;
    EXPECT_EQ(got->declared, row.expected->declared) << row.what;
    // A bound below what the decoder produces would refuse sound payloads.
    Bytes out(static_cast<std::size_t>(got->can_yield));
    const std::size_t n =
        ZSTD_decompress(out.data(), out.size(), row.bytes.data(), row.bytes.size());
    ASSERT_FALSE(ZSTD_isError(n)) << row.what << ": " << ZSTD_getErrorName(n);
    if (got->declared) {
      // Where a size is declared, the decoder must produce exactly that many bytes.
      EXPECT_EQ(n, *got->declared) << row.what;
    }
  }
}

// Whole-payload decoding takes every frame that frame_bound() accepts, within the
// size the entry allows, and the streamed decoder agrees with it.
TEST(PayloadCodec, WholeAndStreamedDecodingAgree) {
  // The noise at the end keeps part of the data from compressing.
  const Bytes data = text(100'000) + test_support::noise_bytes(5000, 3);
  // Three frames: one with a checksum, one skippable, and one without a content size, so the
  // whole-payload decoder must handle each kind.
  const Bytes frames = compress(data, {{ZSTD_c_checksumFlag, 1}}) + skippable(9) +
                       compress(Bytes(300, 'x'), {{ZSTD_c_contentSizeFlag, 0}});
  const Bytes expected = data + Bytes(300, 'x');

  // The second argument is the size the entry allows for the whole output.
  auto whole = detail::decode_frames(frames, expected.size());
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, expected);
  // One byte less than the real output is refused as bad frames.
  EXPECT_EQ(detail::decode_frames(frames, expected.size() - 1).error(),
            detail::DecodeFailure::bad_frames);

  detail::FrameStreamDecoder stream(expected.size());
  // Input slices of at most 1000 bytes and a 777-byte output piece make frames and output cross
  // step boundaries.
  Bytes streamed, piece(777);
  std::span<const std::uint8_t> in = frames;
  bool ended = false;
  // Keeps calling after the input is used up until a step reports a finished frame, so output held
  // back inside the decoder is drained.
  while (!in.empty() || !ended) {
    const auto step = stream.decode(in.first(std::min<std::size_t>(in.size(), 1000)), piece);
    ASSERT_TRUE(step);
    // Every step must consume input or produce output; otherwise the loop would never end.
    ASSERT_TRUE(step->consumed > 0 || step->produced > 0);
    in = in.subspan(step->consumed);
    streamed.insert(streamed.end(), piece.begin(),
                    piece.begin() + static_cast<std::ptrdiff_t>(step->produced));
    ended = step->frame_complete;
  }
  EXPECT_EQ(streamed, expected);
}
