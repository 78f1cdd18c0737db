#pragma once
// What the archive writers and the in-place updater share: how the namespace
// metadata and the index are laid out.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "archive_extension.hpp"
#include "archive_internal.hpp"
#include "marrowvale/dat/archive.hpp"

namespace marrowvale::dat::detail {

/// Positional writes of whole buffers.
using WriteSink =
    std::function<std::expected<void, IoError>(std::span<const std::uint8_t>, std::uint64_t)>;

/// The namespace records of an index whose entries form `spans` (ascending),
/// and of every namespace of `declared` (ascending) that holds no entry: it
/// takes its place in the order with an empty slice where its entries would
/// begin. Declared namespaces count among layered sources, so they are kept.
std::vector<MvaNamespaceIndexEntry> namespace_records(std::span<const MvaNamespaceIndexEntry> spans,
                                                      std::span<const ResourceNamespace> declared);

/// What write_metadata_and_index() wrote.
struct WrittenIndex {
  MvaHeader header;   ///< names the metadata and the index
  std::uint64_t end;  ///< where the index, or the extension block after it, ends
};

/// Writes the namespace metadata (the namespaces of `sorted`, and `declared`
/// as namespace_records() keeps them) and then the index of `sorted`
/// (ordered by namespace bytes, then file id) from `position` on, with
/// `hints` the extension block of lookup hints right after the index, and
/// with `sign` the signature sections in it. A failed record write is
/// `BinRead`, a failed flush `Io`.
DatResult<WrittenIndex> write_metadata_and_index(std::span<const MvaEntry> sorted,
                                                 std::uint64_t position, const WriteSink& sink,
                                                 std::span<const ResourceNamespace> declared = {},
                                                 bool hints = false,
                                                 const SignRequest* sign = nullptr);

/// The order of the index: namespace bytes, then file id.
inline bool index_order(const MvaEntry& a, const MvaEntry& b) {
  if (a.namespace_ != b.namespace_) return a.namespace_ < b.namespace_;
  return a.file_id < b.file_id;
}

}  // namespace marrowvale::dat::detail
