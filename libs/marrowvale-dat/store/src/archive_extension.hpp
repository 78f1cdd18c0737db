#pragma once
// The extension block after the index (docs/format.md, "Extension block"):
// its layout, written by the writers and the updater, read by the reader.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "marrowvale/dat/archive.hpp"
#include "signing/archive_signature.hpp"

namespace marrowvale::dat::detail {

inline constexpr std::array<std::uint8_t, 4> EXTENSION_MAGIC{'M', 'V', 'A', 'X'};
inline constexpr std::uint16_t EXTENSION_VERSION = 1;
inline constexpr std::size_t EXTENSION_HEADER_SIZE = 16;
inline constexpr std::size_t EXTENSION_SECTION_SIZE = 16;
inline constexpr std::uint32_t SECTION_LOOKUP_HINTS = 1;
/// The spacing hints section begins with: spacing, entry count, namespace count.
inline constexpr std::size_t HINTS_HEAD_SIZE = 12;
/// The widest hint spacing a reader accepts: a window of 1,025 records (61,500 bytes).
inline constexpr std::uint32_t MAX_HINT_SPACING = 1024;

/// The hints of an archive, checked against its namespace records.
struct LookupHints {
  std::uint32_t spacing = 0;
  std::vector<std::uint32_t> ids;    ///< namespace by namespace
  std::vector<std::uint32_t> first;  ///< where each namespace's ids begin, and the end

  /// The ids of namespace record `k`: one per started run of `spacing` records.
  std::span<const std::uint32_t> of(std::size_t k) const {
    return std::span(ids).subspan(first[k], first[k + 1] - first[k]);
  }
};

/// How many hints a namespace of `entries` records has at `spacing`.
inline std::uint64_t hint_count(std::uint32_t entries, std::uint32_t spacing) {
  return (std::uint64_t{entries} + spacing - 1) / spacing;
}

/// Collects the hints of an index as its records come in index order.
class HintCollector {
 public:
  explicit HintCollector(std::uint32_t spacing) : spacing_(spacing) {}
  /// `position` counts the record's place within its namespace, from 0.
  void note(std::uint32_t position, std::uint32_t file_id) {
    if (position % spacing_ == 0) ids_.push_back(file_id);
  }
  std::span<const std::uint32_t> ids() const { return ids_; }
  std::uint32_t spacing() const { return spacing_; }

 private:
  std::uint32_t spacing_;
  std::vector<std::uint32_t> ids_;
};

/// The hints section of an index of `entry_count` records in
/// `namespace_count` namespace records (empty namespaces included).
Bytes hints_section(std::uint32_t entry_count, const HintCollector& hints,
                    std::size_t namespace_count);

/// The block of `sections`, laid out one after another right after its table.
Bytes extension_block(std::span<const SectionBytes> sections);

/// What the block after an index holds for this reader.
struct ExtensionBlock {
  std::uint32_t length = 0;  ///< 0 when there is none
  std::optional<LookupHints> hints;
  std::optional<SignatureSection> signature;  ///< its `others` filled in
};

/// The block at `index_end`: none when no block of a version this reader
/// knows begins there. A block that carries the magic and version but is
/// damaged, or whose hints disagree with `spans`, is `Corruption`.
DatResult<ExtensionBlock> read_extension_block(const FileExtPolyfill& file, std::uint64_t index_end,
                                               std::uint64_t file_len,
                                               std::span<const MvaNamespaceIndexEntry> spans,
                                               std::uint32_t entry_count);

}  // namespace marrowvale::dat::detail
