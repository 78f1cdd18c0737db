#pragma once
// The motion kinematics record ("marrowvale/core", 0x4D4F544B): decoded and encoded.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "marrowvale/common/math.hpp"
#include "marrowvale/dat/cursor.hpp"

namespace marrowvale::dat {

/// One cycle entry: up to two vectors, flagged 0x01 and 0x02.
struct KinematicsCycle {
  std::optional<common::Vector3> first_vector;
  std::optional<common::Vector3> second_vector;
  MV_RECORD(KinematicsCycle);
  friend bool operator==(const KinematicsCycle&, const KinematicsCycle&) = default;
};

/// One table; `table_id` equals its key in MotionKinematics::tables.
struct MotionKinematicsTable {
  std::uint32_t table_id = 0;
  std::uint32_t parameter = 0;
  std::unordered_map<std::uint32_t, KinematicsCycle> cycles;
  MV_RECORD(MotionKinematicsTable);
  friend bool operator==(const MotionKinematicsTable&, const MotionKinematicsTable&) = default;
};

struct MotionKinematics {
  static constexpr std::uint32_t FILE_ID = 0x4D4F544B;  ///< "KTOM" in file order
  /// The type_id its archive entries carry: classifying FILE_ID would say 0xFD.
  static constexpr std::uint32_t TYPE_ID = 0xFFFFFF01;

  std::uint32_t id = FILE_ID;
  std::uint32_t version = 1;
  std::unordered_map<std::uint32_t, std::uint32_t> setup_defaults;
  std::unordered_map<std::uint32_t, MotionKinematicsTable> tables;

  /// id 0x4D4F544B, version 1, no entries.
  static MotionKinematics create() { return {}; }
  /// Decodes a record (bytes after it are ignored). Encodes with every map in
  /// ascending unsigned key order, so equal records encode to identical bytes;
  /// the encoder fails, writing nothing, when a table's table_id differs from
  /// its key, and fails for a map of more than 2^32 - 1 entries.
  MV_RECORD(MotionKinematics);
  friend bool operator==(const MotionKinematics&, const MotionKinematics&) = default;
};

}  // namespace marrowvale::dat
