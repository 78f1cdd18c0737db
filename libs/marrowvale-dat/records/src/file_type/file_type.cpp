/*
 * Maps a dat file id to a type code. Reserved ids and low halves are checked first, then the top
 * byte as a portal prefix, and finally any nonzero low half gives 0xFD.
 */
#include "marrowvale/dat/file_type.hpp"

namespace marrowvale::dat {

std::uint32_t DatFileType::classify_portal_prefix(std::uint8_t p) {
  if (p == 0x07) return 0x06;
  const bool known = (p >= 0x01 && p <= 0x06) || (p >= 0x08 && p <= 0x0A) ||
                     (p >= 0x0D && p <= 0x19) || (p >= 0x20 && p <= 0x27) ||
                     (p >= 0x30 && p <= 0x34) || p == 0x38 || p == 0x39 ||
                     (p >= 0x40 && p <= 0x42) || p == 0x78;
  return known ? p : 0;
}

std::uint32_t DatFileType::from_id(std::uint32_t id) {
  const std::uint32_t low16 = id & 0xFFFF;
  if (id == 0xFFFF0001) return 0xFE01;
  if (low16 == 0xFFFE) return 0xFF;
  if (low16 == 0xFFFF) return 0xFE;
  // 0x0A001234 gives 0x0A. 0x7F001234 has an unknown prefix and a nonzero low half, so it gives
  // 0xFD.
  if (auto code = classify_portal_prefix(static_cast<std::uint8_t>(id >> 24))) return code;
  if (low16 != 0) return 0xFD;
  return 0;
}

}  // namespace marrowvale::dat
