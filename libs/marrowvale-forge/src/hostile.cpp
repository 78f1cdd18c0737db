/*
 * Builds in-memory archives that push a reader's size limits: zstd frames whose declared or
 * expanded size far exceeds what is stored, a table that is small on disk but large once decoded,
 * and a header whose metadata would span about 4 GiB. frame_header and block_header write the
 * framing, which zstd_raw_blocks and zstd_rle_blocks fill with blocks. one_entry_archive wraps one
 * payload in a one-namespace, one-entry archive carrying whatever size and flags the caller
 * claims. hostile_archives assembles the set, each archive paired with the length its file must
 * reach.
 */
#include "marrowvale/forge/hostile.hpp"

#include <algorithm>
#include <cstring>

#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/file_type/char_gen.hpp"
#include "marrowvale/dat/file_type/spell_table.hpp"
#include "marrowvale/dat/utils.hpp"

namespace marrowvale::forge {

namespace {

// Appends v least significant byte first, the byte order of every 32-bit field written here;
// 0x01020304 becomes 04 03 02 01.
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

constexpr std::uint32_t kFrameMagic = 0xFD2FB528;

// With a declared size the header is 9 bytes (four magic, the descriptor, four size bytes);
// without one it is 6.
Bytes frame_header(std::optional<std::uint32_t> declared) {
  Bytes f;
  put32(f, kFrameMagic);
  if (declared) {
    f.push_back(0xA0);  // single segment, four-byte content size
    put32(f, *declared);
  } else {
    f.push_back(0x00);  // no content size; a window descriptor follows
    f.push_back(0x38);  // a 128 KiB window
  }
  return f;
}

void block_header(Bytes& f, std::uint32_t size, unsigned type, bool last) {
  // The 24-bit block header: last flag in bit 0, block type in bits 1-2 (0 raw, 1 RLE), size from
  // bit 3. For size 131072, type 1, last: 0x20000 << 3 | 2 | 1 = 0x100003, written 03 00 10.
  const std::uint32_t h = size << 3 | type << 1 | (last ? 1u : 0u);
  for (int i = 0; i < 3; ++i) f.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
}

constexpr std::uint32_t kSpellTable = dat::SpellTable::FILE_ID;
constexpr std::uint32_t kCharGen = dat::CharGen::FILE_ID;

}  // namespace

// Each raw block holds ZSTD_BLOCK_SIZE bytes of the low byte of its index, so blocks differ; the
// declared size is written without regard to how much the blocks hold.
Bytes zstd_raw_blocks(std::optional<std::uint32_t> declared, std::uint32_t blocks) {
  Bytes f = frame_header(declared);
  for (std::uint32_t i = 0; i < blocks; ++i) {
    block_header(f, ZSTD_BLOCK_SIZE, 0, i + 1 == blocks);
    f.resize(f.size() + ZSTD_BLOCK_SIZE, static_cast<std::uint8_t>(i));
  }
  return f;
}

// An RLE block stores one byte yet stands for ZSTD_BLOCK_SIZE copies of it, so each block costs 4
// bytes; with no declared content size, the output length is known only by decoding.
Bytes zstd_rle_blocks(std::uint32_t blocks, std::uint8_t byte) {
  Bytes f = frame_header(std::nullopt);
  for (std::uint32_t i = 0; i < blocks; ++i) {
    block_header(f, ZSTD_BLOCK_SIZE, 1, i + 1 == blocks);
    f.push_back(byte);
  }
  return f;
}

// Writes header, stored payload, namespace metadata, then the index with one entry record. The
// entry's size and flags are taken as given, not derived from `stored`, so any uncompressed size
// can be claimed.
Bytes one_entry_archive(std::string_view label, std::uint32_t file_id, const Bytes& stored,
                        std::uint32_t size, std::uint8_t flags) {
  const auto metadata = static_cast<std::uint32_t>(4 + dat::MVA_NAMESPACE_RECORD_SIZE);
  Bytes b(dat::MVA_MAGIC.begin(), dat::MVA_MAGIC.end());
  put32(b, dat::MVA_VERSION);
  put32(b, 1);
  // The index begins right after the metadata; the offset is written below as low and high 32-bit
  // halves.
  const std::uint64_t index_offset = dat::MVA_HEADER_SIZE + stored.size() + metadata;
  put32(b, static_cast<std::uint32_t>(index_offset));
  put32(b, static_cast<std::uint32_t>(index_offset >> 32));
  put32(b, metadata);
  b.insert(b.end(), stored.begin(), stored.end());
  Bytes ns(32, 0);
  // Labels longer than 32 bytes are cut; shorter ones keep the zero fill of `ns`.
  std::memcpy(ns.data(), label.data(), std::min<std::size_t>(label.size(), 32));
  put32(b, 1);
  b.insert(b.end(), ns.begin(), ns.end());
  put32(b, 0);
  put32(b, 1);
  dat::MvaEntry e;
  std::memcpy(e.namespace_.data(), ns.data(), 32);
  e.file_id = file_id;
  // The payload was written straight after the header, so its offset is the header size.
  e.offset = dat::MVA_HEADER_SIZE;
  e.size = size;
  e.comp_size = static_cast<std::uint32_t>(stored.size());
  e.flags = flags;
  const auto record = e.serialize();
  b.insert(b.end(), record.begin(), record.end());
  return b;
}

std::vector<HostileArchive> hostile_archives() {
  std::vector<HostileArchive> out;
  // The largest 32-bit size, one byte short of 4 GiB.
  const std::uint32_t k4GiB = 0xFFFFFFFF;
  // A frame that declares 4 GiB over 128 KiB of raw blocks.
  out.push_back({"lying-frame.mva",
                 one_entry_archive("eor/portal", kSpellTable, zstd_raw_blocks(k4GiB, 1), k4GiB,
                                   dat::MVA_FLAG_COMPRESSED),
                 0});
  // No declared size; really expands to 3 GiB under an entry of 4 GiB - 1.
  out.push_back({"rle-3gib.mva",
                 one_entry_archive("eor/portal", kSpellTable, zstd_rle_blocks(24576), k4GiB,
                                   dat::MVA_FLAG_COMPRESSED),
                 0});
  // An honest 512 MiB payload of zeros in 16 KB.
  out.push_back({"zeros-512mib.mva",
                 one_entry_archive("eor/portal", kCharGen, zstd_rle_blocks(4096, 0), 512u << 20,
                                   dat::MVA_FLAG_COMPRESSED),
                 0});
  // A character generator table of empty face strips: a few bytes each on
  // disk, a whole record each in memory.
  {
    dat::CharGen strips;
    dat::CharacterGenGender gender;
    gender.face_strip_lists[0].resize(400'000);
    dat::HeritageGroup group;
    group.genders.emplace(1, std::move(gender));
    strips.heritage_groups.emplace(1, std::move(group));
    // value() throws if encoding fails; this entry has flags 0 and a declared size of 0.
    out.push_back({"face-strips.mva",
                   one_entry_archive("eor/portal", kCharGen, dat::encode(strips).value(), 0, 0),
                   0});
  }
  // A header that claims 4 GiB of namespace metadata in a sparse file.
  {
    const std::uint32_t namespaces = 107'374'182;
    // 107,374,182 × 40 + 4 = 4,294,967,284, the largest count whose sum still fits in 32 bits; one
    // more would wrap.
    const std::uint32_t metadata = 4 + 40 * namespaces;
    dat::MvaHeader h;
    h.index_offset = std::uint64_t{dat::MVA_HEADER_SIZE} + metadata;
    h.metadata_size = metadata;
    const auto head = h.serialize();
    Bytes b(head.begin(), head.end());
    put32(b, namespaces);
    // Only the header and the count are in `bytes`; the length index_offset, past 4 GiB, tells the
    // caller how far the file must reach.
    out.push_back({"sparse-metadata.mva", std::move(b), h.index_offset});
  }
  // Archives given length 0 take their byte count; the sparse one keeps its larger length.
  for (auto& a : out) a.length = std::max<std::uint64_t>(a.length, a.bytes.size());
  return out;
}

}  // namespace marrowvale::forge
