#pragma once
// How the reader tunes its search of an index: tuning, not contract, so not
// installed; the tests and benchmarks that measure it include it.

#include <cstdint>

namespace marrowvale::dat {

/// A lookup reads the last index records of its search, once at most this
/// many remain, in one go (64 records, 3,840 bytes) and searches them in memory.
inline constexpr std::uint32_t MVA_LOOKUP_WINDOW = 64;
/// Writers hint every 64th record of a namespace: a hinted lookup reads one
/// window and the record after it, 3,900 bytes, within a 4 KiB page or one
/// small range request, and the hints cost 4 bytes per 3,840 of index (0.1%).
inline constexpr std::uint32_t MVA_HINT_SPACING = MVA_LOOKUP_WINDOW;
/// A reader keeps the file ids met on the first levels of each namespace's
/// search, at most this many levels (1,023 ids, 4 KiB, per namespace).
inline constexpr unsigned MVA_LOOKUP_KEPT_LEVELS = 10;

}  // namespace marrowvale::dat
