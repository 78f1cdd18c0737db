#pragma once
// What the reader's and the writers' source files share.

#include <optional>
#include <string>
#include <string_view>

#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/write_options.hpp"

namespace marrowvale::dat::detail {

/// Where `file_id` lies among `count` index records held in memory, sorted
/// by file id (a binary search); none when no record holds it.
std::optional<std::uint32_t> record_position(const std::uint8_t* records, std::uint32_t count,
                                             std::uint32_t file_id);

/// A stored namespace field as text, invalid UTF-8 replaced, for messages.
std::string stored_label(const ResourceNamespace::Stored& bytes);
/// The corruption of a payload that decodes to another length than its size.
DatError size_mismatch(std::uint32_t file_id, std::uint64_t expected, std::uint64_t got);

/// Why the format cannot hold a payload of `size` bytes as entry number
/// `entries` + 1, or nothing when it can.
std::optional<DatError> limit_error(std::string_view label, std::uint32_t file_id, std::size_t size,
                                    std::size_t entries);
/// Why a write cannot start with these settings, or nothing when it can.
std::optional<DatError> option_error(const WriteOptions& options);

}  // namespace marrowvale::dat::detail
