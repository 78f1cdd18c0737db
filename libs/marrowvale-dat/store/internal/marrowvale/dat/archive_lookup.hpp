#pragma once
// How the reader tunes its search of an index: tuning, not contract, so not
// installed; the tests and benchmarks that measure it include it.

#include <cstdint>

namespace marrowvale::dat {

/// A lookup reads the last index records of its search, once at most this
/// many remain, in one go (64 records, 3,840 bytes) and searches them in memory.
inline constexpr std::uint32_t MVA_LOOKUP_WINDOW = 64;
/// A reader keeps the file ids met on the first levels of each namespace's
/// search, at most this many levels (1,023 ids, 4 KiB, per namespace).
inline constexpr unsigned MVA_LOOKUP_KEPT_LEVELS = 10;

}  // namespace marrowvale::dat
