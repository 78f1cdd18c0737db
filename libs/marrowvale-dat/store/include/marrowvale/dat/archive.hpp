#pragma once
// MVA v2 archives: the on-disk records and the reader. docs/format.md
// describes the file: its regions, every field, the invariants a reader
// checks, the checksum, and what updates in place leave behind.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "marrowvale/dat/positional_source.hpp"
#include "marrowvale/dat/resource.hpp"
#include "marrowvale/dat/resource_namespace.hpp"
#include "marrowvale/dat/signing.hpp"

namespace marrowvale::dat {

inline constexpr std::array<std::uint8_t, 4> MVA_MAGIC{'M', 'V', 'A', 0};
inline constexpr std::uint32_t MVA_VERSION = 2;
inline constexpr std::size_t MVA_HEADER_SIZE = 24;
inline constexpr std::size_t MVA_NAMESPACE_RECORD_SIZE = 40;
inline constexpr std::size_t MVA_ENTRY_SIZE = 60;
/// The most entries an archive can index (entry_count × 60 fits in 32 bits).
inline constexpr std::uint32_t MVA_MAX_ENTRIES = 71'582'788;
inline constexpr std::uint8_t MVA_FLAG_COMPRESSED = 0x01;
inline constexpr std::uint8_t MVA_FLAG_PRUNED = 0x04;
/// The entry's `storage_id` and `reserved` bytes hold entry_checksum() of its
/// stored bytes; readers that know nothing of it ignore both.
inline constexpr std::uint8_t MVA_FLAG_CHECKSUM = 0x02;

/// The CRC-24 of docs/format.md ("Checksum") over the bytes an entry stores
/// at its offset: the payload itself, or its zstd frame.
std::uint32_t entry_checksum(std::span<const std::uint8_t> stored);

/// The 24-byte header.
struct MvaHeader {
  std::array<std::uint8_t, 4> magic = MVA_MAGIC;
  std::uint32_t version = MVA_VERSION;
  std::uint32_t entry_count = 0;
  std::uint64_t index_offset = 0;
  std::uint32_t metadata_size = 0;

  static MvaHeader parse(std::span<const std::uint8_t, MVA_HEADER_SIZE> bytes);
  std::array<std::uint8_t, MVA_HEADER_SIZE> serialize() const;
  friend bool operator==(const MvaHeader&, const MvaHeader&) = default;
};

/// A namespace record: the slice of the index that holds one namespace.
struct MvaNamespaceIndexEntry {
  ResourceNamespace namespace_;
  std::uint32_t start_index = 0;
  std::uint32_t entry_count = 0;

  std::array<std::uint8_t, MVA_NAMESPACE_RECORD_SIZE> serialize() const;
};

/// An index record.
struct MvaEntry {
  ResourceNamespace::Stored namespace_{};  ///< raw stored bytes, not validated by lookups
  std::uint32_t file_id = 0;
  std::uint32_t type_id = 0;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;       ///< payload length after decompression
  std::uint32_t comp_size = 0;  ///< stored length at `offset`
  std::uint8_t flags = 0;
  std::uint8_t storage_id = 0;
  std::array<std::uint8_t, 2> reserved{};

  bool compressed() const { return (flags & MVA_FLAG_COMPRESSED) != 0; }
  bool pruned() const { return (flags & MVA_FLAG_PRUNED) != 0; }
  /// The label the record names, or "<invalid namespace>" when its bytes are not one.
  std::string namespace_label() const;
  /// Whether the entry carries a checksum (flag 0x02).
  bool has_checksum() const { return (flags & MVA_FLAG_CHECKSUM) != 0; }
  /// The 24-bit checksum held in `storage_id` and `reserved`; meaningful only
  /// when has_checksum().
  std::uint32_t checksum() const {
    return std::uint32_t{storage_id} | std::uint32_t{reserved[0]} << 8 |
           std::uint32_t{reserved[1]} << 16;
  }
  /// Stores `crc` (24 bits) in `storage_id` and `reserved` and sets the flag.
  void set_checksum(std::uint32_t crc) {
    flags |= MVA_FLAG_CHECKSUM;
    storage_id = static_cast<std::uint8_t>(crc);
    reserved = {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc >> 16)};
  }
  static MvaEntry parse(std::span<const std::uint8_t, MVA_ENTRY_SIZE> bytes);
  std::array<std::uint8_t, MVA_ENTRY_SIZE> serialize() const;
  friend bool operator==(const MvaEntry&, const MvaEntry&) = default;
};

/// What a reader allocates at most on the word of an archive's bytes. Sizes
/// an archive claims past these are refused with LimitExceeded.
struct ReadLimits {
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

class MvaReader;
namespace detail {
struct LookupHints;
struct SignatureSection;
}  // namespace detail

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
  MvaReader(MvaReader&&) noexcept;
  MvaReader& operator=(MvaReader&&) noexcept;
  ~MvaReader() override;

  /// Opens a regular file for positional reads; PathError when it cannot be
  /// opened or is not a regular file.
  [[nodiscard]] static DatResult<MvaReader> open(const std::filesystem::path& path,
                                                 ReadLimits limits = {});
  /// Opens a regular file through a read-only memory map (see open_mapped_source).
  [[nodiscard]] static DatResult<MvaReader> open_mapped(const std::filesystem::path& path,
                                                        ReadLimits limits = {});
  /// Validates the header and namespace metadata of any source.
  [[nodiscard]] static DatResult<MvaReader> from_source(std::unique_ptr<FileExtPolyfill> source,
                                                        ReadLimits limits = {});

  const std::vector<MvaNamespaceIndexEntry>& namespaces() const { return spans_; }
  const MvaHeader& header() const { return header_; }
  /// The file length measured at open.
  std::uint64_t file_len() const { return file_len_; }
  const ReadLimits& limits() const { return limits_; }
  /// Whether the archive carries lookup hints (docs/format.md, "Lookup
  /// hints"), which open() checked against the namespace records.
  bool has_lookup_hints() const { return hints_ != nullptr; }
  /// Records per hint (64 as this project writes them); 0 without hints.
  std::uint32_t lookup_hint_spacing() const;
  /// The hints of namespace record `k`: the file ids its slice should hold
  /// at positions 0, spacing, 2 × spacing, ...; empty without hints.
  std::span<const std::uint32_t> lookup_hints(std::size_t k) const;
  /// The bytes after the index that the extension block takes; 0 without one.
  std::uint64_t extension_size() const { return extension_size_; }
  /// Whether the archive carries signature sections (checked or not).
  bool is_signed() const { return signature_ != nullptr; }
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
  friend class MvaIndexWalk;
  friend class MvaPayloadStream;
  // Checks the entry's stored range against the file and the limits.
  DatResult<void> check_stored(const MvaEntry& entry, std::string_view label) const;
  MvaReader() = default;
  const MvaNamespaceIndexEntry* find_span(const ResourceNamespace& ns) const;
  DatResult<Bytes> read_payload(const MvaEntry& entry, std::string_view label,
                                const Sha256* expected = nullptr) const;
  // The record at `index` whose kept file id is `file_id`.
  DatResult<MvaEntry> kept_entry(std::uint32_t index, std::uint32_t file_id) const;
  // The end of a lookup: records [first, first + count) read at once.
  DatResult<MvaEntry> find_in_window(std::uint32_t first, std::uint32_t count,
                                     std::uint32_t file_id) const;
  // The lookup through the hints; nothing when they disagree with the index.
  std::optional<DatResult<MvaEntry>> find_hinted(std::size_t span_at, std::uint32_t file_id) const;
  // Under a required signature: the entry of the key and its signed hash,
  // from a window whose hash was checked.
  struct Checked {
    MvaEntry entry;
    Sha256 hash;
  };
  DatResult<Checked> find_signed(std::size_t span_at, std::uint32_t file_id) const;
  // Window `k` of namespace record `span_at`, its hash checked: its records
  // and their entry hashes, from the windows kept or read into the buffers
  // (and kept with `keep` while there is room).
  struct SignedWindow {
    std::span<const std::uint8_t> records, hashes;
  };
  DatResult<SignedWindow> checked_window(std::size_t span_at, std::uint32_t k,
                                         std::span<std::uint8_t> records_buf,
                                         std::span<std::uint8_t> hashes_buf, bool keep) const;
  // The record at `index` read from a checked window.
  DatResult<MvaEntry> checked_entry_at(std::uint32_t index) const;
  // The record at `index` as the source answers, unchecked.
  DatResult<MvaEntry> record_at(std::uint32_t index) const;
  // Each signed window in index order, read into one buffer: `each` gets its
  // namespace record, its number there, the position of its first record,
  // its records and entry hashes, and whether they match its signed hash.
  using WindowRead = std::function<DatResult<void>(const MvaNamespaceIndexEntry&, std::uint32_t,
                                                   std::uint32_t, std::span<const std::uint8_t>,
                                                   std::span<const std::uint8_t>, bool)>;
  DatResult<void> read_signed_windows(const WindowRead& each) const;
  // The signed hash of `entry`, found again by its key.
  DatResult<Sha256> signed_hash_of(const MvaEntry& entry) const;
  // The stored bytes must have the signed hash.
  DatResult<void> check_signed(const MvaEntry& entry, const Sha256& expected,
                               std::span<const std::uint8_t> stored) const;
  // With limits_.verify_checksums, a checksummed entry's stored bytes must match.
  DatResult<void> check_checksum(const MvaEntry& entry, std::span<const std::uint8_t> stored) const;

  std::vector<MvaNamespaceIndexEntry> spans_;
  MvaHeader header_;
  std::uint64_t file_len_ = 0;
  ReadLimits limits_;
  std::unique_ptr<FileExtPolyfill> file_;
  // The file ids kept from the first levels of each namespace's search.
  struct KeptIds;
  std::unique_ptr<KeptIds> kept_;
  std::unique_ptr<detail::LookupHints> hints_;
  std::uint64_t extension_size_ = 0;
  std::unique_ptr<detail::SignatureSection> signature_;
  // A trusted signature was required and verified at open.
  bool checked_ = false;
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
