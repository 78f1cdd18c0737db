/*
 * Reads strings and counts from a ByteCursor. The three string forms differ in their length
 * prefix: 1, 2 or 4 bytes, a .NET 7-bit varint, or u16 with nibble-swapped bytes. All three decode
 * through decode_text and charge the decoded text's capacity to the cursor. Smart counts take 1, 2
 * or 4 bytes as their first byte says. u32 arrays are bounds-checked and claimed before any
 * storage is sized, and align4 pads to a 4-byte boundary.
 */
#include "marrowvale/dat/utils.hpp"

#include "marrowvale/dat/text.hpp"

namespace marrowvale::dat {

namespace {
// Decoded text beyond the in-object buffer of std::string costs its capacity.
ReadResult<std::string> claimed_text(ByteCursor& c, std::span<const std::uint8_t> bytes) {
  std::string s = decode_text(bytes);
  if (s.size() >= sizeof(std::string)) {
    MV_TRY_VOID(c.claim_memory(s.capacity()));
  }
  return s;
}
}  // namespace

ReadResult<std::string> read_pstring(ByteCursor& c, std::uint32_t length_size) {
  std::uint32_t len;
  // Only 1-, 2- and 4-byte prefixes are accepted; any other size fails before any byte is read.
  switch (length_size) {
    case 1: {
      MV_TRY(len, c.read_u8());
      break;
    }
    case 2: {
      MV_TRY(len, c.read_u16());
      break;
    }
    case 4: {
      MV_TRY(len, c.read_u32());
      break;
    }
    default:
      return std::unexpected(ReadError::assertion(c.position(), "Unsupported PString length size"));
  }
  MV_TRY(auto bytes, c.read_bytes(len));
  return claimed_text(c, bytes);
}

ReadResult<std::string> read_dotnet_string(ByteCursor& c) {
  std::uint64_t len = 0;
  // Each byte adds 7 bits, low group first, and a clear high bit ends the length. For example,
  // 0x96 0x01 gives 0x16 | (1 << 7) = 150. A fifth byte with its high bit set is refused.
  for (unsigned i = 0; i < 5; ++i) {
    MV_TRY(const std::uint8_t b, c.read_u8());
    len |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) break;
    if (i == 4)
      return std::unexpected(
          ReadError::assertion(c.position(), "invalid .NET BinaryReader string length"));
  }
  MV_TRY(auto bytes, c.read_bytes(len));
  return claimed_text(c, bytes);
}

ReadResult<std::string> read_obfuscated_string(ByteCursor& c) {
  MV_TRY(const std::uint16_t len, c.read_u16());
  MV_TRY(auto stored, c.read_bytes(len));
  Bytes plain(stored.begin(), stored.end());
  // Swaps the two nibbles of each byte; for example, 0x4A becomes 0xA4.
  for (auto& b : plain) b = static_cast<std::uint8_t>((b >> 4) | (b << 4));
  return claimed_text(c, plain);
}

ReadResult<std::uint32_t> read_smart_count(ByteCursor& c) {
  MV_TRY(const std::uint8_t b0, c.read_u8());
  // First byte below 0x80: a 7-bit count in one byte.
  if (b0 < 0x80) return b0;
  MV_TRY(const std::uint8_t b1, c.read_u8());
  // First byte from 0x80 to 0xBF: a 14-bit count in two bytes; for example, 0x81 0x02 gives 0x102
  // = 258.
  if (b0 < 0xC0) return (std::uint32_t{b0 & 0x3Fu} << 8) | b1;
  MV_TRY(const std::uint16_t w, c.read_u16());
  // Otherwise the low 6 bits of b0, then b1, then a u16 form a 30-bit count.
  return (std::uint32_t{b0 & 0x3Fu} << 24) | (std::uint32_t{b1} << 16) | w;
}

ReadResult<std::vector<std::uint32_t>> read_u32_array(ByteCursor& c, std::uint64_t n) {
  // The count comes from the data: confirm the bytes are there before any
  // storage is sized from it.
  if (n > c.remaining() / 4) return std::unexpected(ReadError::end_of_data());
  // The memory is claimed only after the byte check passes; by then n × 4 fits within the
  // remaining bytes, so it cannot overflow.
  MV_TRY_VOID(c.claim_memory(n * sizeof(std::uint32_t)));
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    MV_TRY(const std::uint32_t v, c.read_u32());
    out.push_back(v);
  }
  return out;
}

void align4(ByteCursor& c) {
  const std::uint64_t p = c.position();
  // Example: position 5 moves to 8; position 8 stays where it is.
  if (p % 4 != 0) c.set_position(p + (4 - p % 4));
}

}  // namespace marrowvale::dat
