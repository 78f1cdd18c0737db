#pragma once
// The payload codec: how a payload becomes the bytes an entry stores (a zstd
// frame at level 3 when that is strictly smaller, else the payload itself,
// with the checksum when asked for) and how stored frames become the payload
// again, whole or piece by piece. With the frame bound it sizes its output
// by (zstd_frame.hpp), the only part of the store that calls zstd.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "marrowvale/dat/archive.hpp"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace marrowvale::dat::detail {

/// Frees zstd contexts held by unique_ptr.
struct ZstdFree {
  void operator()(ZSTD_CCtx_s* c) const;
  void operator()(ZSTD_DCtx_s* d) const;
};

/// Turns payloads into stored bytes and index fields. Reuses its buffer, so
/// a stored span lives until the next encode().
class PayloadEncoder {
 public:
  /// `level` is zstd's, checked by the caller.
  PayloadEncoder(bool compress, int level);
  // Its compression context lives in its workspace and points into it.
  PayloadEncoder(const PayloadEncoder&) = delete;
  PayloadEncoder& operator=(const PayloadEncoder&) = delete;
  ~PayloadEncoder();
  void set_checksum(bool checksum) { checksum_ = checksum; }
  /// Whether to try zstd on the payloads encoded from now on.
  void set_compress(bool compress) { compress_ = compress; }
  bool checksum() const { return checksum_; }
  bool compress() const { return compress_; }
  /// Trades the buffer that the last stored span points into for `other`, so
  /// the span outlives the next encode() and its bytes are not copied.
  void swap_buffer(Bytes& other) noexcept { scratch_.swap(other); }
  /// The bytes the buffer holds on to between payloads.
  std::size_t buffer_capacity() const { return scratch_.capacity(); }

  /// Fills `entry`'s size, comp_size, flags and checksum for `data` (its
  /// other fields are left as they are) and returns the bytes to store. A
  /// payload that cannot be compressed is stored raw, with a warning logged.
  std::span<const std::uint8_t> encode(std::string_view label, std::uint32_t file_id,
                                       std::span<const std::uint8_t> data, bool pruned,
                                       MvaEntry& entry);

 private:
  void make_context();
  void grow_context();
  bool compress_;
  int level_;
  bool checksum_ = false;
  std::unique_ptr<ZSTD_CCtx_s, ZstdFree> cctx_;  // grows as payloads need
  std::unique_ptr<std::uint8_t[]> workspace_;    // of fixed_, sized once for any payload
  ZSTD_CCtx_s* fixed_ = nullptr;                 // lives in workspace_
  Bytes scratch_;
};

/// Why decode_frames() gave nothing.
enum class DecodeFailure {
  no_context,  ///< no decompression context could be made: memory, not damage
  bad_frames,  ///< not whole frames, damaged, or more than the size allowed
};

/// Decodes zstd frames into at most `size` bytes, on a context kept for the
/// calling thread. The output is never larger than what the frames' blocks
/// can yield, whatever sizes they declare; allocating it may throw bad_alloc.
std::expected<Bytes, DecodeFailure> decode_frames(std::span<const std::uint8_t> frames,
                                                  std::size_t size);

/// Decodes one payload's frames piece by piece. Its context goes back to a
/// few kept by the thread that drops the decoder, for the next one to take.
class FrameStreamDecoder {
 public:
  /// Takes a kept context or makes one, whose window is capped at what
  /// `max_payload_size` allows; throws bad_alloc when none can be made.
  explicit FrameStreamDecoder(std::uint64_t max_payload_size);
  FrameStreamDecoder(FrameStreamDecoder&&) noexcept = default;
  FrameStreamDecoder& operator=(FrameStreamDecoder&&) noexcept = default;
  ~FrameStreamDecoder();

  struct Step {
    std::size_t consumed = 0;     ///< bytes taken from the front of `in`
    std::size_t produced = 0;     ///< bytes written to the front of `out`
    bool frame_complete = false;  ///< the step ended a frame
  };
  /// Decodes what it can of `in` into `out`; nothing on damaged input.
  std::optional<Step> decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

 private:
  std::unique_ptr<ZSTD_DCtx_s, ZstdFree> dctx_;
};

}  // namespace marrowvale::dat::detail
