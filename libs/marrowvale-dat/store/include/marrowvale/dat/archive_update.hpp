#pragma once
// Changing an archive in place without rewriting its payloads, measuring what
// it holds that no index names any more, and compacting it.
//
// An update only appends, then rewrites the header (docs/format.md, "Updates
// in place"): a crash leaves either the old or the new archive, and readers
// opened before keep serving the old content, as they fix the header and the
// file length at open. Compaction renames a new file over the archive, so
// they keep the old one.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/atomic_file.hpp"
#include "marrowvale/dat/write_options.hpp"

namespace marrowvale::dat {

/// How an update stores and checks. Of the write options, `compress`, `level`
/// and `checksum` apply to the new payloads; `hints` gives the new index lookup
/// hints (kept anyway when the archive has them); `sign` signs it. Without a key the new
/// index is unsigned, whatever the old one was, and commit() signs even with
/// no change. An archive already signed is signed again only when its
/// signature verifies under `sign` or one of `limits.trust.keys` and every
/// index window and entry matches its signed hash: open() checks them all,
/// before anything is written, and fails naming what does not match.
struct UpdateOptions : WriteOptions {
  /// The reader's limits, applied to the archive being opened, less
  /// `trust.require`: the archive is opened to be changed, and the trusted
  /// keys only vouch for its old signature (see `sign`).
  ReadOptions limits = {};
  /// The system calls writes and syncs go through; null means the system's own.
  FileOps* ops = nullptr;
};

/// Whether the archive of `reader` may be signed again with `sign`: unsigned,
/// or signed under `sign` or one of `trusted` with a signature that verifies.
/// What is carried over must still match its signed hash
/// (MvaReader::walk_signed_windows gives them).
[[nodiscard]] DatResult<void> check_signing_again(const MvaReader& reader, const SigningKey& sign,
                                                  std::span<const PublicKey> trusted);

/// The index of a signed archive with its entry hashes, by index position.
struct SignedIndex {
  std::vector<MvaEntry> records;
  std::vector<Sha256> hashes;
};
/// Reads the signed index of `reader` from windows that match its signature
/// (MvaReader::walk_signed_windows); the signature itself is checked apart.
[[nodiscard]] DatResult<SignedIndex> load_signed_index(const MvaReader& reader);

/// What a committed update did.
struct UpdateStats {
  std::uint32_t added = 0, replaced = 0, removed = 0;
  std::uint32_t entries = 0;        ///< entries in the archive afterwards
  std::uint64_t bytes_written = 0;  ///< payloads, metadata, index, hints and header
  bool was_signed = false;          ///< the archive carried a signature before
};

/// One update of one archive: open, add and remove, commit. Holds an
/// exclusive lock on the archive from open until it is released, so two
/// updaters never interleave: flock, or on Windows (whose locks are
/// mandatory) LockFileEx on one byte past any data, which readers never
/// touch. Nothing changes for readers until commit() rewrites the header.
class MvaUpdater {
 public:
  /// Opens `path` for update: takes the lock without waiting (`Io` EWOULDBLOCK
  /// when another update holds it), then validates the archive as the reader
  /// does and loads its index, refusing one whose index is out of order.
  [[nodiscard]] static DatResult<MvaUpdater> open(const std::filesystem::path& path,
                                                  UpdateOptions options = {});
  MvaUpdater(MvaUpdater&&) noexcept;
  MvaUpdater& operator=(MvaUpdater&&) noexcept;
  ~MvaUpdater();

  /// Adds the payload, or replaces the entry under the same key. The payload
  /// is appended to the file at once; it is dead bytes unless committed.
  [[nodiscard]] DatResult<void> add(std::string_view label, std::uint32_t file_id,
                                    std::uint32_t type_id, std::span<const std::uint8_t> data,
                                    bool pruned = false);
  /// Removes the entry of the key; false when there is none.
  [[nodiscard]] DatResult<bool> remove(std::string_view label, std::uint32_t file_id);
  /// Whether the archive (with the changes so far) holds the key.
  bool contains(std::string_view label, std::uint32_t file_id) const;
  /// Writes the new metadata and index (and lookup hints for it when the
  /// archive had them or they are asked for, and the signature when asked), syncs, rewrites the
  /// header, syncs. With no change and no key nothing is written.
  [[nodiscard]] DatResult<UpdateStats> commit() &&;

 private:
  struct State;
  explicit MvaUpdater(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// How the bytes of an archive divide: `live` ones are the header, the
/// payloads the index names, the metadata, the index and the extension block
/// after it; the rest is dead
/// (left behind by updates, or by an update that never committed).
struct MvaSpace {
  std::uint64_t live = 0, dead = 0;
};
/// Reads every index record of `reader` once.
[[nodiscard]] DatResult<MvaSpace> measure_space(const MvaReader& reader);

/// What a compaction did.
struct CompactStats {
  std::uint32_t entries = 0;
  std::uint64_t bytes_before = 0, bytes_after = 0;
  bool was_signed = false;  ///< the archive carried a signature before
};
/// Rewrites the archive at `path` (through a symlink, the file it names)
/// without its dead bytes, copying each stored payload as it is, and puts it
/// in place through AtomicFile. Holds the
/// update lock meanwhile; a checksummed entry whose bytes do not match fails
/// the compaction and leaves the archive as it was. The new archive carries
/// lookup hints when the old one did, or when `options.hints` asks for them.
/// Signing an archive already signed checks it first as UpdateOptions says,
/// each entry as it is copied; `limits` apply as UpdateOptions::limits says.
/// The payloads are copied as they are stored: of `options`, only `hints`
/// and `sign` apply (settings that no writer takes are refused all the same).
[[nodiscard]] DatResult<CompactStats> compact_archive(const std::filesystem::path& path,
                                                      const WriteOptions& options,
                                                      ReadOptions limits = {},
                                                      FileOps& ops = system_file_ops());
/// compact_archive() with the write options `hints` and `sign`.
[[nodiscard]] DatResult<CompactStats> compact_archive(const std::filesystem::path& path,
                                                      ReadOptions limits = {},
                                                      FileOps& ops = system_file_ops(),
                                                      bool hints = false,
                                                      const SigningKey* sign = nullptr);

}  // namespace marrowvale::dat
