#pragma once
// Text of the DAT records: Windows-1252 unless a byte-order mark says UTF-8
// or UTF-16. Decoding never fails; malformed input becomes U+FFFD.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace marrowvale::dat {

/// Decodes stored text bytes to UTF-8 (BOM sniffing, Windows-1252 fallback).
std::string decode_text(std::span<const std::uint8_t> bytes);
/// decode_text into `out`, replacing what it held.
void decode_text_to(std::string& out, std::span<const std::uint8_t> bytes);
/// UTF-8 text to stored bytes: Windows-1252 where every character fits (and
/// the result does not begin like a byte-order mark), else a UTF-8
/// byte-order mark and the UTF-8 bytes. decode_text turns them back.
std::vector<std::uint8_t> encode_text(std::string_view utf8);

}  // namespace marrowvale::dat
