#pragma once
// How mva writes sizes, counts and flags in its reports.

#include <cstdint>
#include <string>
#include <string_view>

namespace mva {

/// A size as people read it ("421 B", "34.8 KiB", powers of 1024, rounded up), or with
/// `exact` the number of bytes alone, as scripts want it.
std::string size_text(std::uint64_t bytes, bool exact);
/// The payload sizes of a set of entries, as info and ls total them.
struct SizeTotals {
  std::uint64_t entries = 0, size = 0, stored = 0;
  void add(std::uint64_t entry_size, std::uint64_t stored_size) {
    ++entries;
    size += entry_size;
    stored += stored_size;
  }
};
/// How much of its payload an archive stores, the one compression figure mva
/// and the explorer show: the stored size as a percentage of the payload size,
/// to a tenth ("55.4%"), or "-" for no payload.
std::string stored_share(std::uint64_t payload, std::uint64_t stored);
/// "61.5 KiB, stored 34.1 KiB (55.4%)": the payload bytes, the stored bytes and
/// their stored_share().
std::string totals_text(const SizeTotals& totals, bool exact);

/// "1 entry", "2 entries": `n` and the noun that agrees with it.
std::string counted(std::uint64_t n, std::string_view singular, std::string_view plural);

/// The flags of an entry as `ls` shows them: "compressed", "pruned" and "checksum"
/// joined by commas, or "-".
std::string flags_text(std::uint8_t flags);

}  // namespace mva
