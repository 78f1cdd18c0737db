#pragma once
// What the archive writers and the in-place updater share: how the namespace
// metadata and the index are laid out.

#include <cstdint>
#include <functional>
#include <span>

#include "archive_internal.hpp"
#include "marrowvale/dat/archive.hpp"

namespace marrowvale::dat::detail {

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
