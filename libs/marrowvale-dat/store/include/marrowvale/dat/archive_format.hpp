#pragma once
// The MVA v2 file format's records and constants: the header, the namespace
// records, the index records and the entry checksum. docs/format.md describes
// the file: its regions, every field, the invariants a reader checks, the
// checksum, and what updates in place leave behind.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "marrowvale/dat/resource_namespace.hpp"

namespace marrowvale::dat {

inline constexpr std::array<std::uint8_t, 4> MVA_MAGIC{'M', 'V', 'A', 0};
inline constexpr std::uint32_t MVA_VERSION = 2;
inline constexpr std::size_t MVA_HEADER_SIZE = 24;
inline constexpr std::size_t MVA_NAMESPACE_RECORD_SIZE = 40;
inline constexpr std::size_t MVA_ENTRY_SIZE = 60;
/// Where an index record holds its file id, which lookups read alone.
inline constexpr std::size_t MVA_ENTRY_FILE_ID_AT = 32;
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

}  // namespace marrowvale::dat
