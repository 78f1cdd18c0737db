#pragma once
// What a signature must be before a backend checks it; what a key must be is
// public (public_key_fault in signing.hpp).

#include <cstdint>
#include <span>

#include "marrowvale/dat/signing.hpp"

namespace marrowvale::dat::detail {

/// A signature that can be checked at all: its R is not of small order and
/// its s is below the group's order (a second s for one R would be malleable).
bool signature_well_formed(std::span<const std::uint8_t, ED25519_SIGNATURE_SIZE> signature);

}  // namespace marrowvale::dat::detail
