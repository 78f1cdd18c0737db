#pragma once
// What the archive writers and the in-place updater share: how one payload is
// stored, and how the namespace metadata and the index are laid out.

#include <zstd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "archive_internal.hpp"
#include "marrowvale/dat/archive.hpp"

namespace marrowvale::dat::detail {

/// Turns payloads into stored bytes and index fields: zstd level 3 when that
/// is strictly smaller, and the checksum when asked for. Reuses its buffer,
/// so a stored span lives until the next encode().
class PayloadEncoder {
 public:
  explicit PayloadEncoder(bool compress);
  // Its compression context lives in its workspace and points into it.
  PayloadEncoder(const PayloadEncoder&) = delete;
  PayloadEncoder& operator=(const PayloadEncoder&) = delete;
  void set_checksum(bool checksum) { checksum_ = checksum; }
  /// Whether to try zstd on the payloads encoded from now on.
  void set_compress(bool compress);
  bool checksum() const { return checksum_; }
  bool compress() const { return compress_; }
  /// Trades the buffer that the last stored span points into for `other`, so
  /// the span outlives the next encode() and its bytes are not copied.
  void swap_buffer(Bytes& other) noexcept { scratch_.swap(other); }
  /// The bytes the buffer holds on to between payloads.
  std::size_t buffer_capacity() const { return scratch_.capacity(); }

  /// Fills `entry`'s size, comp_size, flags and checksum for `data` (its
  /// other fields are left as they are) and returns the bytes to store.
  std::span<const std::uint8_t> encode(std::string_view label, std::uint32_t file_id,
                                       std::span<const std::uint8_t> data, bool pruned,
                                       MvaEntry& entry);

 private:
  void make_context();
  void grow_context();
  struct CctxDeleter {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };
  bool compress_;
  bool checksum_ = false;
  std::unique_ptr<ZSTD_CCtx, CctxDeleter> cctx_;  // grows as payloads need
  std::unique_ptr<std::uint8_t[]> workspace_;     // of fixed_, sized once for any payload
  ZSTD_CCtx* fixed_ = nullptr;                    // lives in workspace_
  Bytes scratch_;
};

/// Positional writes of whole buffers.
using WriteSink =
    std::function<std::expected<void, IoError>(std::span<const std::uint8_t>, std::uint64_t)>;

/// Writes the namespace metadata and then the index of `sorted` (ordered by
/// namespace bytes, then file id) from `position` on, and returns the header
/// that names them. A failed record write is `BinRead`, a failed flush `Io`.
DatResult<MvaHeader> write_metadata_and_index(std::span<const MvaEntry> sorted,
                                              std::uint64_t position, const WriteSink& sink);

/// The order of the index: namespace bytes, then file id.
inline bool index_order(const MvaEntry& a, const MvaEntry& b) {
  if (a.namespace_ != b.namespace_) return a.namespace_ < b.namespace_;
  return a.file_id < b.file_id;
}

}  // namespace marrowvale::dat::detail
