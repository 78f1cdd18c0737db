#pragma once
// Classification of DAT file ids into file type codes (an archive entry's type_id).

#include <cstdint>

namespace marrowvale::dat {

/// File type codes. Pure functions; neither can fail.
struct DatFileType {
  /// The code of a portal prefix (the id's highest byte), 0 if not a known prefix.
  static std::uint32_t classify_portal_prefix(std::uint8_t prefix);
  /// The code of a file id by the ordered rules (exact id, low-16 markers, prefix, non-zero low
  /// 16).
  static std::uint32_t from_id(std::uint32_t id);
};

}  // namespace marrowvale::dat
