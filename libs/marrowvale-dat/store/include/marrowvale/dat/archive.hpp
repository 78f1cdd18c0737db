#pragma once
// Reading MVA v2 archives: the reader, its read limits and trust, and the
// checks of a whole archive. The format's records come with it
// (archive_format.hpp).

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "marrowvale/dat/archive_format.hpp"
#include "marrowvale/dat/positional_source.hpp"
#include "marrowvale/dat/resource.hpp"
#include "marrowvale/dat/resource_namespace.hpp"
#include "marrowvale/dat/signing.hpp"

namespace marrowvale::dat {

/// How a reader reads: what it allocates at most on the word of an archive's
/// bytes (sizes an archive claims past these are refused with LimitExceeded),
/// whether it checks checksums, and whom it trusts.
struct ReadOptions {
  /// Largest payload served, as stored and as decoded. 64 MiB by default:
  /// sixteen times the largest real DAT record (a 4 MiB texture).
  std::uint64_t max_payload_size = std::uint64_t{64} << 20;
  /// Most namespace records an archive may declare; each costs 48 bytes of
  /// memory while the reader is open (the record, and where its kept lookup
  /// levels lie).
  std::uint32_t max_namespaces = 65'536;
  /// Not a size but a read policy that travels with them: check the checksum
  /// of every checksummed payload served, failing with `Corruption` on a
  /// mismatch. Off by default, as it costs a pass over each payload.
  bool verify_checksums = false;
  /// Whom the reader trusts, and whether it requires a trusted signature
  /// (then every window and payload read is checked against its signed hash).
  TrustPolicy trust = {};
  /// Most bytes a reader under a required signature spends keeping the index
  /// windows it has checked (5,888 bytes each: 64 records and their hashes),
  /// so that a warm lookup neither reads nor hashes its window again. 23 MiB
  /// by default, 4,096 windows: the whole index of an archive of 262,144
  /// entries. Windows past it are read and checked on every lookup; 0 keeps
  /// none.
  std::uint64_t max_checked_windows_memory = std::uint64_t{23} << 20;

  /// What a decoder may build from a payload of `size` bytes: the decoders'
  /// multiple, and never more than the payload limit.
  std::uint64_t decode_budget(std::uint64_t size) const {
    return std::min(DECODE_MEMORY_MULTIPLE * size + DECODE_MEMORY_ALLOWANCE, max_payload_size);
  }
};

/// The former name of ReadOptions, kept for one release.
using ReadLimits [[deprecated("use ReadOptions")]] = ReadOptions;

class MvaReader;

/// What an archive's signature says, for a set of trusted keys.
struct SignatureCheck {
  enum class State {
    unsigned_,  ///< no signature sections
    untrusted,  ///< signed by a key that is not trusted
    invalid,    ///< signed by a trusted key, but the signed part does not verify
    trusted,    ///< signed by a trusted key, and the signed part verifies
  };
  State state = State::unsigned_;
  KeyId key{};  ///< the signer's key id, when signed
  /// "not signed", "signed by an untrusted key (ID)" and so on.
  std::string describe() const;
};

/// One entry's payload read piece by piece, decompressed as it comes (or as
/// stored): memory stays bounded whatever the payload's size.
class MvaPayloadStream {
 public:
  MvaPayloadStream(MvaPayloadStream&&) noexcept;
  MvaPayloadStream& operator=(MvaPayloadStream&&) noexcept;
  ~MvaPayloadStream();
  /// Fills the front of `out`; 0 once the payload is complete. Fails as
  /// MvaReader::read_entry_data does, on the same checks.
  [[nodiscard]] DatResult<std::size_t> read(std::span<std::uint8_t> out);

 private:
  friend class MvaReader;
  struct State;
  explicit MvaPayloadStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// Reads one MVA v2 archive. Keeps the header and namespace records in memory
/// and reads index records on demand by position, so one reader serves any
/// number of threads at once.
class MvaReader final : public ResourceSource {
 public:
  /// A moved-from reader may only be assigned to or destroyed.
  MvaReader(MvaReader&&) noexcept;
  MvaReader& operator=(MvaReader&&) noexcept;
  ~MvaReader() override;

  /// Opens a regular file for positional reads; PathError when it cannot be
  /// opened or is not a regular file.
  [[nodiscard]] static DatResult<MvaReader> open(const std::filesystem::path& path,
                                                 ReadOptions limits = {});
  /// Opens a regular file through a read-only memory map (see open_mapped_source).
  [[nodiscard]] static DatResult<MvaReader> open_mapped(const std::filesystem::path& path,
                                                        ReadOptions limits = {});
  /// Validates the header and namespace metadata of any source.
  [[nodiscard]] static DatResult<MvaReader> from_source(std::unique_ptr<FileExtPolyfill> source,
                                                        ReadOptions limits = {});

  const std::vector<MvaNamespaceIndexEntry>& namespaces() const;
  const MvaHeader& header() const;
  /// The file length measured at open.
  std::uint64_t file_len() const;
  const ReadOptions& limits() const;
  /// Whether the archive carries lookup hints (docs/format.md, "Lookup
  /// hints"), which open() checked against the namespace records.
  bool has_lookup_hints() const;
  /// Records per hint (64 as this project writes them); 0 without hints.
  std::uint32_t lookup_hint_spacing() const;
  /// The hints of namespace record `k`: the file ids its slice should hold
  /// at positions 0, spacing, 2 × spacing, ...; empty without hints.
  std::span<const std::uint32_t> lookup_hints(std::size_t k) const;
  /// The bytes after the index that the extension block takes; 0 without one.
  std::uint64_t extension_size() const;
  /// Whether the archive carries signature sections (checked or not).
  bool is_signed() const;
  /// The key id the signature names, checked or not; none when unsigned.
  std::optional<KeyId> signer() const;
  /// Checks the signature against `keys`: the signed part (header,
  /// metadata, other sections, window hashes) must verify under the key the
  /// archive names. Reads the other sections again, short of the lookup
  /// hints, which it takes as open() parsed them; fails only on I/O.
  [[nodiscard]] DatResult<SignatureCheck> check_signature(std::span<const PublicKey> keys) const;
  /// Checks every index window and entry hash against the signed window
  /// list, and each entry's stored bytes against its hash; `on_fault` hears
  /// of each entry that does not match (its index position and what is
  /// wrong). The archive must be signed; fails only on I/O.
  [[nodiscard]] DatResult<std::uint32_t> verify_signed_entries(
      const std::function<void(std::uint32_t, const std::string&)>& on_fault) const;
  /// The signed index, window by window in index order: `each` gets the
  /// position of the window's first record, its records as stored and their
  /// entry hashes, once the window matches its signed hash. A window that
  /// does not fails the walk as corrupt, naming it, and so does an error of
  /// `each`. The archive must be signed; the signature itself is checked by
  /// check_signature(), not here. Memory stays at one window.
  using SignedWindowVisitor =
      std::function<DatResult<void>(std::uint32_t first, std::span<const std::uint8_t> records,
                                    std::span<const std::uint8_t> hashes)>;
  [[nodiscard]] DatResult<void> walk_signed_windows(const SignedWindowVisitor& each) const;

  /// The index record of the key. With lookup hints: one read of the window
  /// of records the hints name (and the record after it), searched in
  /// memory; when its first or last id is not the hints', the hints are
  /// damaged, and a warning is logged and the search goes on as without
  /// them. Without: a binary search over the namespace's records that
  /// takes its first levels' file ids from memory once read and reads its
  /// last few dozen records at once; the same probes, and so the same
  /// answer, as a search that reads one record per probe.
  [[nodiscard]] DatResult<MvaEntry> find_entry_in_namespace(std::string_view label,
                                                            std::uint32_t file_id) const;
  /// find_entry_in_namespace then read_entry_data.
  [[nodiscard]] DatResult<Bytes> get_file_in_namespace(std::string_view label,
                                                       std::uint32_t file_id) const;
  /// Reads one entry's payload, bounds-checked against the file and the
  /// limits, and decompressed; checksum-verified when the limits ask for it,
  /// and under a required signature checked against its signed hash (the
  /// entry is looked up again for it: it must be the signed index's record).
  [[nodiscard]] DatResult<Bytes> read_entry_data(const MvaEntry& entry) const;
  /// The bytes stored for one entry as they are (a compressed entry's zstd
  /// frame), with the checks of read_entry_data() short of decompressing.
  [[nodiscard]] DatResult<Bytes> read_stored(const MvaEntry& entry) const;
  /// The index record at position `index` (0 ≤ index < entry_count); under
  /// a required signature, from a window whose hash was checked.
  [[nodiscard]] DatResult<MvaEntry> entry_at(std::uint32_t index) const;
  /// The payload of `entry` as a stream; with `stored_form`, the bytes as
  /// stored. The reader must outlive the stream. Under a required signature
  /// the stored bytes are read and checked whole first (within the payload
  /// limit), so nothing unchecked is ever handed out.
  [[nodiscard]] DatResult<MvaPayloadStream> open_payload(const MvaEntry& entry,
                                                         bool stored_form = false) const;

  [[nodiscard]] DatResult<Bytes> get_file_by_key(const ResourceKey& key) const override;
  std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const override;
  /// Under a required signature, a lookup that fails other than by a miss
  /// proved from checked bytes (or an invalid label) is the error; without
  /// one, any failure counts as a miss, as in get_metadata_by_key.
  [[nodiscard]] DatResult<std::optional<ResourceMetadata>> probe_by_key(
      const ResourceKey& key) const override;
  bool has_namespace(std::string_view label) const override;
  /// Walks the index in chunks of records, namespace by namespace, refusing
  /// a namespace whose records do not ascend by file id; under a required
  /// signature the chunks are the signed windows, each checked before a
  /// record of it is listed. Each entry's locator is its index position.
  std::unique_ptr<ResourceEnumerator> enumerate() const override;
  /// enumerate() from `from` on: the walk finds its first record by a binary
  /// search over the namespace records, then over the namespace's index
  /// records, reading one record per step (under a required signature, the
  /// step's window, checked) and none of the others before it.
  std::unique_ptr<ResourceEnumerator> enumerate_from(const NamespacedId& from) const override;

 private:
  // What an open archive keeps (archive_reader_impl.hpp): the walk and the
  // payload stream read through it too.
  struct Impl;
  friend class MvaIndexWalk;
  friend class MvaPayloadStream;
  explicit MvaReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// An entry that verify_entries() found unsound.
struct EntryFault {
  std::string_view namespace_;  ///< the namespace whose slice of the index holds the record
  std::uint32_t index = 0;      ///< the record's position in the index
  /// The record's file id; empty when the record itself could not be read.
  std::optional<std::uint32_t> file_id;
  std::string what;
};

/// What verify_entries() went through.
struct VerifyTally {
  std::uint32_t bad = 0;
  std::uint32_t checksummed = 0;  ///< records that carry a checksum
  /// Records checked against the entry hashes a signed archive carries
  /// (whether or not its signature was checked).
  std::uint32_t hashed = 0;
  std::uint64_t bytes = 0;  ///< payload bytes read whole
};

/// Reads every index record and every payload of `reader`, namespace by
/// namespace: each record must name its namespace, file ids must ascend, a
/// record that a lookup hint names must hold the hint's file id, and
/// each payload must read whole (checksums are checked when the reader's
/// limits ask for it). A signed archive's index windows and stored bytes are
/// checked against their hashes too, key or no key: that catches accidents,
/// while only the signature, checked with a key, vouches for the hashes.
/// `on_fault` hears of each unsound entry once, `on_entry` of each record read
/// once its payload is checked, for progress.
VerifyTally verify_entries(const MvaReader& reader,
                           const std::function<void(const EntryFault&)>& on_fault,
                           const std::function<void(const MvaEntry&)>& on_entry = {});

}  // namespace marrowvale::dat
