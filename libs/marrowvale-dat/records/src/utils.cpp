/*
 * Reads and writes the length-prefixed strings, compact counts and fixed-size integer arrays that
 * records store, on a ByteCursor and an OutputBuffer. Each string kind has a `_to` reader that
 * decodes into a caller's string, a value-returning wrapper built on text_by, and a writer that
 * runs encode_text before writing the length, so the stored byte count is that of the encoded
 * text. Readers report the storage that decoded text occupies through claim_memory, and a failed
 * claim fails the read. The codec structs at the end pair each reader with its matching writer.
 */
#include "marrowvale/dat/utils.hpp"

#include "marrowvale/dat/text.hpp"

namespace marrowvale::dat {

namespace {

// Decodes text into `s`; decoded text beyond the in-object buffer of
// std::string costs its capacity.
ReadResult<void> claimed_text(ByteCursor& c, std::span<const std::uint8_t> bytes, std::string& s) {
  // decode_text_to clears `s` first, so a reused string keeps its capacity but none of its old
  // text.
  decode_text_to(s, bytes);
  if (s.size() >= sizeof(std::string)) {
    // Capacity rather than size is claimed, since that is what the string holds on the heap.
    MV_TRY_VOID(c.claim_memory(s.capacity()));
  }
  return {};
}

// Any length_size other than 1, 2 or 4 fails before a byte is consumed; the decoded string can be
// longer than `len`, since a Windows-1252 byte above 0x7F becomes two or three UTF-8 bytes.
ReadResult<void> read_pstring_to(ByteCursor& c, std::uint32_t length_size, std::string& s) {
  std::uint32_t len;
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
  return claimed_text(c, bytes, s);
}

ReadResult<void> read_dotnet_string_to(ByteCursor& c, std::string& s) {
  // The length comes in 7-bit groups, lowest first, with the high bit marking that another byte
  // follows: bytes 0x96 0x01 give 0x16 | (1 << 7) = 150. A fifth byte that still has its high bit
  // set fails the read.
  std::uint64_t len = 0;
  for (unsigned i = 0; i < 5; ++i) {
    MV_TRY(const std::uint8_t b, c.read_u8());
    len |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) break;
    if (i == 4)
      return std::unexpected(
          ReadError::assertion(c.position(), "invalid .NET BinaryReader string length"));
  }
  MV_TRY(auto bytes, c.read_bytes(len));
  return claimed_text(c, bytes, s);
}

// Swapping twice restores the byte (0x4A becomes 0xA4 and back), so the same function serves
// reading and writing.
std::uint8_t swap_nibbles(std::uint8_t b) {
  return static_cast<std::uint8_t>((b >> 4) | (b << 4));
}

// The stored form is a 16-bit byte count followed by that many bytes, each with its nibbles
// swapped.
ReadResult<void> read_obfuscated_string_to(ByteCursor& c, std::string& s) {
  MV_TRY(const std::uint16_t len, c.read_u16());
  MV_TRY(auto stored, c.read_bytes(len));
  // Swapped straight into the result: ASCII text (no byte-order mark can
  // start it) is then decoded already, as decode_text would leave it.
  s.clear();
  s.resize(stored.size());
  // Through a local pointer: stores through s[i] could alias the string's
  // own pointer, which kept the loop from being vectorised.
  char* out = s.data();
  // `high` ORs every byte together, so its top bit is set if and only if some byte is 0x80 or
  // above; one test after the loop then tells whether the text is all ASCII.
  std::uint8_t high = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const std::uint8_t plain = swap_nibbles(stored[i]);
    high |= plain;
    out[i] = static_cast<char>(plain);
  }
  if (high >= 0x80) {
    // The swapped bytes are copied out first because claimed_text clears `s` before decoding into
    // it, which would wipe its own input.
    const Bytes plain(s.begin(), s.end());
    return claimed_text(c, plain, s);
  }
  // The same claim rule as claimed_text, applied to the ASCII text left in place.
  if (s.size() >= sizeof(std::string)) {
    MV_TRY_VOID(c.claim_memory(s.capacity()));
  }
  return {};
}

ReadResult<void> read_u32_array_to(ByteCursor& c, std::uint64_t n, std::vector<std::uint32_t>& v) {
  // The count comes from the data: confirm the bytes are there before any
  // storage is sized from it.
  if (n > c.remaining() / 4) return std::unexpected(ReadError::end_of_data());
  // n is at most remaining() / 4 here, so n * 4 cannot overflow.
  MV_TRY_VOID(c.claim_memory(n * sizeof(std::uint32_t)));
  MV_TRY(const auto bytes, c.read_bytes(n * sizeof(std::uint32_t)));
  v.resize(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Each value is read little-endian from its 4-byte slot.
    v[i] = common::load_le<std::uint32_t>(bytes.data() + i * sizeof(std::uint32_t));
  }
  return {};
}

// Runs a `_to` reader on a fresh string and hands back either the string or the reader's error.
template <class F>
ReadResult<std::string> text_by(F&& read) {
  std::string s;
  MV_TRY_VOID(read(s));
  return s;
}

}  // namespace

ReadResult<std::string> read_pstring(ByteCursor& c, std::uint32_t length_size) {
  return text_by([&](std::string& s) { return read_pstring_to(c, length_size, s); });
}

ReadResult<std::string> read_dotnet_string(ByteCursor& c) {
  return text_by([&](std::string& s) { return read_dotnet_string_to(c, s); });
}

ReadResult<std::string> read_obfuscated_string(ByteCursor& c) {
  return text_by([&](std::string& s) { return read_obfuscated_string_to(c, s); });
}

// The top bits of the first byte pick the width: below 0x80 it is the count itself; 0x80 to 0xBF
// gives a 14-bit count whose high six bits are in that byte, so 0x81 0x2C reads as 0x12C = 300;
// from 0xC0 up, a 30-bit count follows as one more byte and a 16-bit word.
ReadResult<std::uint32_t> read_smart_count(ByteCursor& c) {
  std::uint8_t b0 = 0, b1 = 0;
  std::uint16_t w = 0;
  if (!c.try_read(b0)) return std::unexpected(ReadError::end_of_data());
  if (b0 < 0x80) return b0;
  if (!c.try_read(b1)) return std::unexpected(ReadError::end_of_data());
  if (b0 < 0xC0) return (std::uint32_t{b0 & 0x3Fu} << 8) | b1;
  if (!c.try_read(w)) return std::unexpected(ReadError::end_of_data());
  return (std::uint32_t{b0 & 0x3Fu} << 24) | (std::uint32_t{b1} << 16) | w;
}

ReadResult<std::vector<std::uint32_t>> read_u32_array(ByteCursor& c, std::uint64_t n) {
  std::vector<std::uint32_t> out;
  MV_TRY_VOID(read_u32_array_to(c, n, out));
  return out;
}

// Skips forward to the next multiple of 4 (position 5 becomes 8); an aligned position is left as
// it is.
void align4(ByteCursor& c) {
  const std::uint64_t p = c.position();
  if (p % 4 != 0) c.set_position(p + (4 - p % 4));
}

void pad4(OutputBuffer& out) {
  while (out.position() % 4 != 0) out.write_u8(0);
}

// encode_text runs first because the limit applies to the encoded bytes, not to the UTF-8 input.
WriteResult write_pstring(OutputBuffer& out, std::string_view text, std::uint32_t length_size) {
  const Bytes b = encode_text(text);
  if (length_size != 1 && length_size != 2 && length_size != 4)
    return std::unexpected(common::unencodable("Unsupported PString length size"));
  // For 1- and 2-byte lengths, any bit above the field's width means the text does not fit: 256 >>
  // 8 is 1, so 256 bytes are refused under a 1-byte length.
  if (length_size < 4 && b.size() >> (8 * length_size) != 0)
    return std::unexpected(common::unencodable("text too long for its stored length"));
  if (length_size == 1) out.write_u8(static_cast<std::uint8_t>(b.size()));
  if (length_size == 2) out.write_u16(static_cast<std::uint16_t>(b.size()));
  if (length_size == 4) out.write_u32(static_cast<std::uint32_t>(b.size()));
  out.write_bytes(b);
  return {};
}

// Mirrors read_dotnet_string_to: 300 goes out as 0xAC 0x02, and the do-while writes a single 0x00
// for empty text.
WriteResult write_dotnet_string(OutputBuffer& out, std::string_view text) {
  const Bytes b = encode_text(text);
  std::uint64_t n = b.size();
  do {
    auto byte = static_cast<std::uint8_t>(n & 0x7F);
    n >>= 7;
    if (n) byte |= 0x80;
    out.write_u8(byte);
  } while (n);
  out.write_bytes(b);
  return {};
}

// The 65535-byte limit applies to the encoded bytes, since a u16 holds the length.
WriteResult write_obfuscated_string(OutputBuffer& out, std::string_view text) {
  Bytes b = encode_text(text);
  if (b.size() > UINT16_MAX)
    return std::unexpected(common::unencodable("text too long for its stored length"));
  for (auto& c : b) c = swap_nibbles(c);
  out.write_u16(static_cast<std::uint16_t>(b.size()));
  out.write_bytes(b);
  return {};
}

// Mirrors read_smart_count: 100 is one byte, 300 is 0x81 0x2C, and anything above 0x3FFFFFFF is
// refused.
WriteResult write_smart_count(OutputBuffer& out, std::uint64_t n) {
  if (n < 0x80) {
    out.write_u8(static_cast<std::uint8_t>(n));
  } else if (n < 0x4000) {
    out.write_u8(static_cast<std::uint8_t>(0x80 | (n >> 8)));
    out.write_u8(static_cast<std::uint8_t>(n & 0xFF));
  } else if (n <= 0x3FFFFFFF) {
    out.write_u8(static_cast<std::uint8_t>(0xC0 | ((n >> 24) & 0x3F)));
    out.write_u8(static_cast<std::uint8_t>((n >> 16) & 0xFF));
    out.write_u16(static_cast<std::uint16_t>(n & 0xFFFF));
  } else {
    return std::unexpected(common::unencodable("list or map too large for a smart count"));
  }
  return {};
}

namespace codec {

ReadResult<void> PString::read(ByteCursor& c, std::string& s) const {
  return read_pstring_to(c, length_size, s);
}
WriteResult PString::write(OutputBuffer& o, const std::string& s) const {
  return write_pstring(o, s, length_size);
}
ReadResult<void> DotnetString::read(ByteCursor& c, std::string& s) const {
  return read_dotnet_string_to(c, s);
}
WriteResult DotnetString::write(OutputBuffer& o, const std::string& s) const {
  return write_dotnet_string(o, s);
}
ReadResult<void> ObfuscatedString::read(ByteCursor& c, std::string& s) const {
  return read_obfuscated_string_to(c, s);
}
WriteResult ObfuscatedString::write(OutputBuffer& o, const std::string& s) const {
  return write_obfuscated_string(o, s);
}

ReadResult<void> U32Array::read(ByteCursor& c, std::vector<std::uint32_t>& v) const {
  return read_u32_array_to(c, n, v);
}
// Exactly n values are always written, with missing ones written as 0, so a later read with the
// same n gets n values back.
WriteResult U32Array::write(OutputBuffer& o, const std::vector<std::uint32_t>& v) const {
  if (v.size() > n) return std::unexpected(common::unencodable("more values than are stored"));
  for (std::uint64_t i = 0; i < n; ++i) o.write_u32(i < v.size() ? v[i] : 0);
  return {};
}

WriteResult U32Count::write(OutputBuffer& o, std::uint64_t n) const {
  if (n > UINT32_MAX)
    return std::unexpected(common::unencodable("map too large for a 32-bit count"));
  o.write_u32(static_cast<std::uint32_t>(n));
  return {};
}

// The count is followed by a second 16-bit word, which is read and dropped.
ReadResult<std::uint32_t> U16Count::read(ByteCursor& c) const {
  std::uint16_t n = 0, unused = 0;
  if (!c.try_read(n) || !c.try_read(unused)) return std::unexpected(ReadError::end_of_data());
  return n;
}
WriteResult U16Count::write(OutputBuffer& o, std::uint64_t n) const {
  if (n > UINT16_MAX)
    return std::unexpected(common::unencodable("map too large for a 16-bit count"));
  o.write_u16(static_cast<std::uint16_t>(n));
  // Depending on second_is_count, the second word repeats the count or is 0.
  o.write_u16(second_is_count ? static_cast<std::uint16_t>(n) : 0);
  return {};
}

}  // namespace codec

}  // namespace marrowvale::dat
