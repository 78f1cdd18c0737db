#pragma once
// What the archive writers, the in-place updater and compaction share: one
// writer of an archive's end (namespace metadata, index, extension block,
// header), and the file that replaces a writer's target.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "archive_extension.hpp"
#include "archive_internal.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_writer.hpp"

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

/// What an archive's end, as written, puts in its header.
struct WrittenIndex {
  MvaHeader header;   ///< names the metadata and the index
  std::uint64_t end;  ///< where the index, or the extension block after it, ends
};

/// What follows an archive's payloads, however its writer kept the index.
struct ArchiveEnd {
  /// The namespace records, those declared without entries in their places.
  std::span<const MvaNamespaceIndexEntry> records;
  std::uint32_t entry_count = 0;
  /// Writes the `entry_count` index records through the sink from the offset
  /// on, reporting errors as the caller's kind of write reports them.
  std::function<DatResult<void>(const WriteSink&, std::uint64_t)> write_index;
  /// The lookup hints of the index; null: none.
  const HintCollector* hints = nullptr;
  /// Signs the index, whose records `sorted` holds; null: unsigned.
  const SignRequest* sign = nullptr;
  std::span<const MvaEntry> sorted;
};

/// Writes the namespace metadata, then the index, then the extension block
/// of lookup hints and signature sections when there are any, from
/// `position` on. A failed metadata or block write is `BinRead`.
DatResult<WrittenIndex> write_archive_end(const ArchiveEnd& end, std::uint64_t position,
                                          const WriteSink& sink);

/// write_archive_end(), then the header at 0 (`BinRead` when that fails):
/// how a new archive is closed.
DatResult<WrittenIndex> finish_archive(const ArchiveEnd& end, std::uint64_t position,
                                       const WriteSink& sink);

/// The archive end of the index `sorted` (ordered by namespace bytes, then
/// file id) and of the namespaces `declared` keeps (as namespace_records()
/// does), with `hints` its lookup hints and with `sign` its signature; the
/// records are written through an 8 KiB buffer: a failed record write is
/// `BinRead`, a failed last flush `Io`. Calls `finish` with it.
DatResult<WrittenIndex> write_metadata_and_index(
    std::span<const MvaEntry> sorted, std::uint64_t position, const WriteSink& sink,
    std::span<const ResourceNamespace> declared = {}, bool hints = false,
    const SignRequest* sign = nullptr, decltype(&write_archive_end) finish = write_archive_end);

/// The temporary file of a writer that replaces `path` (see AtomicFile);
/// `Io` EEXIST when `options` forbid overwriting and something is there.
DatResult<AtomicFile> create_replacement(const std::filesystem::path& path,
                                         const ReplaceOptions& options, FileOps& ops);
/// Puts `file` in place and lets it go, whatever the outcome.
DatResult<void> commit_replacement(std::optional<AtomicFile>& file, bool overwrite);
/// `result`, once `file` is let go when it is a failure: a failed replacement
/// removes its temporary file when finish() returns, not when the writer goes.
inline DatResult<void> dropped_on_failure(std::optional<AtomicFile>& file, DatResult<void> result) {
  if (!result) file.reset();
  return result;
}

/// The order of the index: namespace bytes, then file id.
inline bool index_order(const MvaEntry& a, const MvaEntry& b) {
  if (a.namespace_ != b.namespace_) return a.namespace_ < b.namespace_;
  return a.file_id < b.file_id;
}

}  // namespace marrowvale::dat::detail
