#pragma once
// Writers of MVA v2 archives: a streaming one that writes payloads as they
// come, and an in-memory one that writes everything in index order.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/atomic_file.hpp"
#include "marrowvale/dat/write_options.hpp"

namespace marrowvale::dat {

/// How an archive written with create_replacing() takes the place of the target.
struct ReplaceOptions {
  /// When false, nothing may exist at the target: creating fails if it does,
  /// and finish() fails with `Io` (EEXIST) if something appeared meanwhile.
  bool overwrite = true;
  /// The system calls the writer goes through; null means the system's own.
  FileOps* ops = nullptr;
};

/// Writes each payload when it is added and keeps only the 60-byte index
/// records in memory. The file is not a valid archive until finish().
///
/// With set_jobs() above 1, payloads are compressed on that many threads and
/// written in the order they were added, so the file is byte for byte the
/// one a single thread writes. add() then checks the label, the key and the
/// limits at once, but a failed write surfaces from a later add(), flush() or
/// finish(), and every call after it returns that same error.
class MvaStreamWriter {
 public:
  /// Creates (or truncates) `path` and writes the placeholder header.
  [[nodiscard]] static DatResult<MvaStreamWriter> create(const std::filesystem::path& path,
                                                         bool compress = true);
  /// As create(), writing as `options` say.
  [[nodiscard]] static DatResult<MvaStreamWriter> create(const std::filesystem::path& path,
                                                         const WriteOptions& options);
  /// Writes to a new temporary file beside `path` (see AtomicFile) that
  /// finish() syncs and renames over `path`. Until then, and whenever writing
  /// fails or the writer is dropped, whatever is at `path` stays untouched and
  /// the temporary file is removed. Refuses a target that exists and is
  /// neither a regular file nor a symbolic link.
  [[nodiscard]] static DatResult<MvaStreamWriter> create_replacing(
      const std::filesystem::path& path, bool compress = true, ReplaceOptions options = {});
  /// As create_replacing(), writing as `write` says.
  [[nodiscard]] static DatResult<MvaStreamWriter> create_replacing(
      const std::filesystem::path& path, const WriteOptions& write, ReplaceOptions options = {});
  MvaStreamWriter(MvaStreamWriter&&) noexcept;
  MvaStreamWriter& operator=(MvaStreamWriter&&) noexcept;
  ~MvaStreamWriter();

  /// Writes one payload, compressed at the options' level when that is strictly smaller; a failed
  /// write is reported as `Io` here (with several jobs: see the class).
  [[nodiscard]] DatResult<void> add(std::string_view label, std::uint32_t file_id,
                                    std::uint32_t type_id, std::span<const std::uint8_t> data);
  /// As add(), with the pruned flag set.
  [[nodiscard]] DatResult<void> add_pruned(std::string_view label, std::uint32_t file_id,
                                           std::uint32_t type_id,
                                           std::span<const std::uint8_t> data);
  /// As add() or add_pruned(), taking the payload over: with several jobs,
  /// add() has to copy the bytes it borrows.
  [[nodiscard]] DatResult<void> insert(std::string_view label, std::uint32_t file_id,
                                       std::uint32_t type_id, Bytes data, bool pruned);
  /// Waits until every payload added so far is written.
  [[nodiscard]] DatResult<void> flush();
  /// Writes the namespace metadata, the index and the final header, then
  /// closes the file (and, for create_replacing, puts it in place).
  [[nodiscard]] DatResult<void> finish() &&;

  /// Whether payloads added from now on carry a checksum of their stored
  /// bytes (flag 0x02; off by default, which keeps archives as they were).
  void set_checksum(bool checksum);
  /// Whether finish() writes lookup hints after the index (docs/format.md,
  /// "Lookup hints"): a lookup then reads one window of the index, which
  /// saves round trips where reads are remote. Off by default, which keeps
  /// archives as they were.
  void set_lookup_hints(bool hints);
  /// Signs the archive with `key` (docs/format.md, "Signature"); null: no
  /// signature. To be set before the first payload, whose hash is taken as
  /// it is written; the key must outlive the writer.
  void set_signing_key(const SigningKey* key);
  /// Whether payloads added from now on are tried with zstd (what create's
  /// `compress` set for the first).
  void set_compress(bool compress);
  /// Threads that compress the payloads added from now on: 1 (the default)
  /// compresses in add() itself, 0 means one per available processor; more
  /// than WriteOptions::MAX_JOBS start that many.
  void set_jobs(unsigned jobs);

  std::size_t entry_count() const;
  /// Bytes written to the file so far, header included (after flush(), of
  /// every payload added).
  std::uint64_t position() const;

 private:
  struct State;
  explicit MvaStreamWriter(std::unique_ptr<State> state);
  static DatResult<MvaStreamWriter> start(std::unique_ptr<State> state,
                                          const WriteOptions& options);
  // `owner`, when given, holds `data` and may be moved from.
  DatResult<void> write_entry(std::string_view label, std::uint32_t file_id, std::uint32_t type_id,
                              std::span<const std::uint8_t> data, bool pruned,
                              Bytes* owner = nullptr);
  // Writes a payload whose namespace is validated and whose key is known to be new.
  DatResult<void> write_unique(const ResourceNamespace& ns, std::uint32_t file_id,
                               std::uint32_t type_id, std::span<const std::uint8_t> data,
                               bool pruned, Bytes* owner);
  friend class MvaWriter;
  std::unique_ptr<State> state_;
};

/// Writes an archive from entries copied out of other archives, as they are
/// stored: bytes, type id, flags, `storage_id` and `reserved` unchanged, no
/// recompression. Entries arrive in index order, and memory does not grow
/// with their number (the index records wait in an unnamed temporary file).
/// Replaces its target as create_replacing() does.
class MvaCopyWriter {
 public:
  [[nodiscard]] static DatResult<MvaCopyWriter> create_replacing(const std::filesystem::path& path,
                                                                 ReplaceOptions options = {});
  /// As create_replacing(), with the lookup hints and the signature `write`
  /// asks for (the entries are stored as they come: nothing else applies).
  [[nodiscard]] static DatResult<MvaCopyWriter> create_replacing(const std::filesystem::path& path,
                                                                 const WriteOptions& write,
                                                                 ReplaceOptions options = {});
  MvaCopyWriter(MvaCopyWriter&&) noexcept;
  MvaCopyWriter& operator=(MvaCopyWriter&&) noexcept;
  ~MvaCopyWriter();

  /// Whether finish() writes lookup hints, as MvaStreamWriter::set_lookup_hints().
  void set_lookup_hints(bool hints);
  /// Signs the archive, as MvaStreamWriter::set_signing_key().
  void set_signing_key(const SigningKey* key);
  /// Lists `ns` in the archive even if no entry of it follows.
  void declare_namespace(const ResourceNamespace& ns);
  /// Appends `stored` as the entry `entry` of namespace `ns`; `entry`'s offset
  /// and comp_size are replaced, its namespace field by `ns`. Its key must
  /// sort after the previous entry's (DuplicateNamespacedId when equal).
  [[nodiscard]] DatResult<void> add_stored(const ResourceNamespace& ns, const MvaEntry& entry,
                                           std::span<const std::uint8_t> stored);
  /// Writes the namespace metadata, the index and the header, and puts the
  /// file in place.
  [[nodiscard]] DatResult<void> finish() &&;

  std::size_t entry_count() const;
  /// Bytes written to the file so far, header included.
  std::uint64_t position() const;

 private:
  struct State;
  explicit MvaCopyWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// Collects payloads in memory and writes the whole archive in one call.
class MvaWriter {
 public:
  MvaWriter();
  /// A writer that writes as `options` say.
  explicit MvaWriter(const WriteOptions& options);
  MvaWriter(MvaWriter&&) noexcept;
  MvaWriter& operator=(MvaWriter&&) noexcept;
  ~MvaWriter();
  /// How write() writes; the setters below change one field each.
  const WriteOptions& options() const { return options_; }
  void set_compress(bool compress) { options_.compress = compress; }
  void set_checksum(bool checksum) { options_.checksum = checksum; }
  void set_lookup_hints(bool hints) { options_.hints = hints; }
  void set_signing_key(const SigningKey* key) { options_.sign = key; }
  void set_jobs(unsigned jobs) { options_.jobs = jobs; }

  /// Adds an unpruned payload; fails on an invalid label or a repeated key.
  [[nodiscard]] DatResult<void> add(std::string_view label, std::uint32_t file_id,
                                    std::uint32_t type_id, Bytes data);
  [[nodiscard]] DatResult<void> insert(std::string_view label, std::uint32_t file_id,
                                       std::uint32_t type_id, Bytes data, bool pruned);
  /// Writes every pending payload to a new archive at `path`, in index order.
  [[nodiscard]] DatResult<void> write(const std::filesystem::path& path) &&;
  /// As write(), through MvaStreamWriter::create_replacing: a failure leaves
  /// whatever was at `path` as it was.
  [[nodiscard]] DatResult<void> write_replacing(const std::filesystem::path& path,
                                                ReplaceOptions options = {}) &&;

  /// Payloads added and not yet written.
  std::size_t size() const;

 private:
  struct State;
  DatResult<void> write_to(MvaStreamWriter stream) &&;
  std::unique_ptr<State> state_;
  WriteOptions options_;
};

}  // namespace marrowvale::dat
