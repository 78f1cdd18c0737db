#pragma once
// Appearance records of the character generator: object descriptions with
// packed data ids, and the hair, eye, face and gear options. Decode-only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "marrowvale/common/record.hpp"
#include "marrowvale/dat/cursor.hpp"

namespace marrowvale::dat {

/// A data id whose type prefix is known from context: 2 bytes when the first
/// u16 has bit 0x8000 clear, else 4. The prefix is added, not merged.
[[nodiscard]] ReadResult<std::uint32_t> read_known_type_data_id(ByteCursor& cursor,
                                                                std::uint32_t prefix);
/// Writes `id` packed with `prefix`, in 2 bytes where the value fits.
common::WriteResult write_known_type_data_id(OutputBuffer& out, std::uint32_t id,
                                             std::uint32_t prefix);

struct IdRange {
  std::uint32_t id = 0;      ///< packed, prefix 0x04000000
  std::uint32_t offset = 0;  ///< stored unit × 8
  std::uint32_t length = 0;  ///< stored unit × 8; unit 0 means 2048
  MV_RECORD(IdRange);
  friend bool operator==(const IdRange&, const IdRange&) = default;
};

struct IndexedIdPair {
  std::uint8_t index = 0;
  std::uint32_t first_id = 0;   ///< packed, prefix 0x05000000
  std::uint32_t second_id = 0;  ///< packed, prefix 0x05000000
  MV_RECORD(IndexedIdPair);
  friend bool operator==(const IndexedIdPair&, const IndexedIdPair&) = default;
};

struct IndexedId {
  std::uint8_t index = 0;
  std::uint32_t id = 0;  ///< packed, prefix 0x01000000
  MV_RECORD(IndexedId);
  friend bool operator==(const IndexedId&, const IndexedId&) = default;
};

/// An object description, 4-byte aligned before and after.
struct ObjDesc {
  std::optional<std::uint32_t> base_id;  ///< present exactly when id_ranges is not empty
  std::vector<IdRange> id_ranges;
  std::vector<IndexedIdPair> id_pairs;
  std::vector<IndexedId> indexed_ids;

  MV_RECORD(ObjDesc);
  friend bool operator==(const ObjDesc&, const ObjDesc&) = default;
};

struct HairStyle {
  std::uint32_t first_value = 0;
  bool flag = false;  ///< true exactly when the stored byte is 1
  std::uint32_t second_value = 0;
  ObjDesc obj_desc;
  MV_RECORD(HairStyle);
  friend bool operator==(const HairStyle&, const HairStyle&) = default;
};

struct EyeStrip {
  std::uint32_t first_value = 0;
  std::uint32_t second_value = 0;
  ObjDesc first_obj_desc;
  ObjDesc second_obj_desc;
  MV_RECORD(EyeStrip);
  friend bool operator==(const EyeStrip&, const EyeStrip&) = default;
};

struct FaceStrip {
  std::uint32_t value = 0;
  ObjDesc obj_desc;
  MV_RECORD(FaceStrip);
  friend bool operator==(const FaceStrip&, const FaceStrip&) = default;
};

struct Gear {
  std::string name;
  std::uint32_t first_value = 0;
  std::uint32_t second_value = 0;
  MV_RECORD(Gear);
  friend bool operator==(const Gear&, const Gear&) = default;
};

}  // namespace marrowvale::dat
