#pragma once
// Text of the DAT records: Windows-1252 unless a byte-order mark says UTF-8
// or UTF-16. Decoding never fails; malformed input becomes U+FFFD.

#include <cstdint>
#include <span>
#include <string>

namespace marrowvale::dat {

/// Decodes stored text bytes to UTF-8 (BOM sniffing, Windows-1252 fallback).
std::string decode_text(std::span<const std::uint8_t> bytes);

}  // namespace marrowvale::dat
