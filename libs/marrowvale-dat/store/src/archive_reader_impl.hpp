#pragma once
// What an open MvaReader keeps, and the lookups and checks behind its public
// calls: the reader's source files, its index walk and its payload streams
// share it; the public header holds only a pointer to it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive_extension.hpp"
#include "marrowvale/dat/archive.hpp"
#include "signing/archive_signature.hpp"

namespace marrowvale::dat {

struct MvaReader::Impl {
  // The lookups and reads MvaReader's calls of the same names make.
  DatResult<MvaEntry> entry_at(std::uint32_t index) const;
  DatResult<MvaEntry> find_entry_in_namespace(std::string_view label, std::uint32_t file_id) const;
  DatResult<Bytes> get_file_in_namespace(std::string_view label, std::uint32_t file_id) const;
  DatResult<Bytes> read_stored(const MvaEntry& entry) const;
  DatResult<SignatureCheck> check_signature(std::span<const PublicKey> keys) const;
  DatResult<std::uint32_t> verify_signed_entries(
      const std::function<void(std::uint32_t, const std::string&)>& on_fault) const;
  DatResult<void> walk_signed_windows(const SignedWindowVisitor& each) const;

  // Checks the entry's stored range against the file and the limits.
  DatResult<void> check_stored(const MvaEntry& entry, std::string_view label) const;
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
  ReadOptions limits_;
  std::unique_ptr<FileExtPolyfill> file_;
  // The file ids kept from the first levels of each namespace's search.
  struct KeptIds;
  std::unique_ptr<KeptIds> kept_;
  // Held only by archives that have them, so that a reader of one without costs no more.
  std::unique_ptr<detail::LookupHints> hints_;
  std::uint64_t extension_size_ = 0;
  std::unique_ptr<detail::SignatureSection> signature_;
  // A trusted signature was required and verified at open.
  bool checked_ = false;
};

}  // namespace marrowvale::dat
