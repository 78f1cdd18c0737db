#pragma once
// Archives and zstd frames that lie about sizes, for tests and fuzz seeds:
// each must end in a clear error with memory that follows the bytes that exist.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowvale/dat/cursor.hpp"

namespace marrowvale::forge {

using dat::Bytes;

/// The largest block a zstd frame holds.
inline constexpr std::uint32_t ZSTD_BLOCK_SIZE = 128 * 1024;

/// A zstd frame of `blocks` raw 128 KiB blocks (block i filled with byte i)
/// whose header declares `declared` bytes of content, or no size at all.
Bytes zstd_raw_blocks(std::optional<std::uint32_t> declared, std::uint32_t blocks);
/// A zstd frame without a declared size of `blocks` RLE blocks of 128 KiB of
/// `byte` each: four stored bytes per 128 KiB of output.
Bytes zstd_rle_blocks(std::uint32_t blocks, std::uint8_t byte = 0x5A);

/// An archive of one entry (`label`, `file_id`) whose index record states
/// `size` and `flags` for the stored bytes `stored`.
Bytes one_entry_archive(std::string_view label, std::uint32_t file_id, const Bytes& stored,
                        std::uint32_t size, std::uint8_t flags);

/// A hostile archive: `bytes`, extended with zeros (sparse on disk) to `length`.
struct HostileArchive {
  std::string name;
  Bytes bytes;
  std::uint64_t length = 0;
};

/// Each shape of lie found so far, under the keys the repository reads.
std::vector<HostileArchive> hostile_archives();

}  // namespace marrowvale::forge
