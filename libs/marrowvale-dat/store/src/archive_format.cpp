/*
 * Packs and unpacks the fixed little-endian layouts of the archive header, the namespace records
 * and the index entries, and computes each entry's 24-bit checksum. Each parse reads its fields at
 * fixed byte offsets, and each serialize writes them back at the same offsets into a zeroed array,
 * so parsing a serialized value gives back the same fields. The checksum is table-driven: a
 * constexpr table, built at compile time, turns each input byte into one lookup, one shift and one
 * mask.
 */
#include <cstring>

#include "archive_internal.hpp"
#include "marrowvale/common/byte_order.hpp"
#include "marrowvale/dat/archive.hpp"

namespace marrowvale::dat {

namespace {
using common::load_le;
using common::store_le;

constexpr std::uint32_t kCrc24Poly = 0x864CFB;
constexpr std::uint32_t kCrc24Init = 0xB704CE;

// Byte-at-a-time table: entry b is the CRC register after shifting b through it.
constexpr std::array<std::uint32_t, 256> make_crc24_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    // The shift by 16 puts the byte in the top 8 of the 24 register bits, so 0x800000 tests the
    // byte's high bit. Eight steps shift the bits out, and the polynomial is XORed in whenever a 1
    // leaves the top.
    std::uint32_t crc = b << 16;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x800000) ? (crc << 1) ^ kCrc24Poly : crc << 1;
    // The shifts can carry bits above bit 23, so the mask keeps every table entry within 24 bits.
    t[b] = crc & 0xFFFFFF;
  }
  return t;
}
constexpr auto kCrc24Table = make_crc24_table();
}  // namespace

std::uint32_t entry_checksum(std::span<const std::uint8_t> stored) {
  std::uint32_t crc = kCrc24Init;
  // Each byte indexes the table with the register's top 8 bits XORed with the byte. The register
  // then shifts left 8 and is masked back to 24 bits. An empty span returns the initial value
  // unchanged.
  for (const std::uint8_t byte : stored)
    crc = ((crc << 8) ^ kCrc24Table[((crc >> 16) ^ byte) & 0xFF]) & 0xFFFFFF;
  return crc;
}

MvaHeader MvaHeader::parse(std::span<const std::uint8_t, MVA_HEADER_SIZE> b) {
  MvaHeader h;
  std::memcpy(h.magic.data(), b.data(), 4);
  h.version = load_le<std::uint32_t>(b.data() + 4);
  h.entry_count = load_le<std::uint32_t>(b.data() + 8);
  h.index_offset = load_le<std::uint64_t>(b.data() + 12);
  h.metadata_size = load_le<std::uint32_t>(b.data() + 20);
  return h;
}

std::array<std::uint8_t, MVA_HEADER_SIZE> MvaHeader::serialize() const {
  // The array is zero-initialised, so any byte that no field covers stays 0 in the output.
  std::array<std::uint8_t, MVA_HEADER_SIZE> b{};
  std::memcpy(b.data(), magic.data(), 4);
  store_le(b.data() + 4, version);
  store_le(b.data() + 8, entry_count);
  store_le(b.data() + 12, index_offset);
  store_le(b.data() + 20, metadata_size);
  return b;
}

std::array<std::uint8_t, MVA_NAMESPACE_RECORD_SIZE> MvaNamespaceIndexEntry::serialize() const {
  std::array<std::uint8_t, MVA_NAMESPACE_RECORD_SIZE> b{};
  std::memcpy(b.data(), namespace_.bytes().data(), 32);
  store_le(b.data() + 32, start_index);
  store_le(b.data() + 36, entry_count);
  return b;
}

MvaEntry MvaEntry::parse(std::span<const std::uint8_t, MVA_ENTRY_SIZE> b) {
  MvaEntry e;
  std::memcpy(e.namespace_.data(), b.data(), 32);
  e.file_id = load_le<std::uint32_t>(b.data() + MVA_ENTRY_FILE_ID_AT);
  e.type_id = load_le<std::uint32_t>(b.data() + 36);
  e.offset = load_le<std::uint64_t>(b.data() + 40);
  e.size = load_le<std::uint32_t>(b.data() + 48);
  e.comp_size = load_le<std::uint32_t>(b.data() + 52);
  // Bytes 56 to 59 are single bytes, copied as they are with no byte-order conversion.
  e.flags = b[56];
  e.storage_id = b[57];
  e.reserved = {b[58], b[59]};
  return e;
}

std::array<std::uint8_t, MVA_ENTRY_SIZE> MvaEntry::serialize() const {
  std::array<std::uint8_t, MVA_ENTRY_SIZE> b{};
  std::memcpy(b.data(), namespace_.data(), 32);
  store_le(b.data() + MVA_ENTRY_FILE_ID_AT, file_id);
  store_le(b.data() + 36, type_id);
  store_le(b.data() + 40, offset);
  store_le(b.data() + 48, size);
  store_le(b.data() + 52, comp_size);
  b[56] = flags;
  b[57] = storage_id;
  b[58] = reserved[0];
  b[59] = reserved[1];
  return b;
}

}  // namespace marrowvale::dat
