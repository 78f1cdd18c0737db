#pragma once
// The arguments that commands parse themselves: sizes, file ids, id ranges
// and namespace labels, each a usage error (status 2) when malformed.

#include <cstdint>
#include <optional>
#include <string_view>

#include "context.hpp"
#include "marrowvale/dat/resource_namespace.hpp"

namespace mva {

/// A byte count with an optional binary suffix (K, KiB, M, MiB, G, GiB); nothing
/// for anything else, zero, or a count past 2^64 - 1.
std::optional<std::uint64_t> parse_size(std::string_view text);

/// A file id as mva prints it: 1 to 8 hex digits, "0x" optional.
std::optional<std::uint32_t> parse_file_id(std::string_view text);
/// parse_file_id(), or a usage error naming `text`.
Result<std::uint32_t> file_id_arg(std::string_view text);

/// A namespace label as the library checks it, or a usage error with the
/// library's text; commands check their labels before opening anything.
Result<marrowvale::dat::ResourceNamespace> namespace_arg(std::string_view label);

/// The file ids from `first` to `last`, both included.
struct IdRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool contains(std::uint32_t id) const { return first <= id && id <= last; }
};
/// "ID" or "FIRST-LAST", each as parse_file_id() reads it; a usage error otherwise.
Result<IdRange> id_range_arg(std::string_view text);

}  // namespace mva
