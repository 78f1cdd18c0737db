/*
 * Reads and writes a motion-kinematics record. It holds an id, a version, a u32→u32 defaults map
 * and u32-keyed tables. Each table carries its own u32-keyed cycles, and each cycle may hold two
 * optional vectors. write emits keys in ascending order, so identical contents always give
 * identical bytes. Before writing anything, it refuses a table whose key differs from its
 * table_id.
 */
#include "marrowvale/dat/file_type/motion_kinematics.hpp"

#include "marrowvale/common/debug.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "marrowvale/dat/utils.hpp"

namespace marrowvale::dat {

namespace {

// Entries reserved up front: bounded by what the remaining bytes could hold.
std::size_t room(const ByteCursor& c, std::uint32_t n, std::size_t min_entry) {
  // Example: n = 1,000,000 with 80 bytes left and min_entry 8 reserves 10 entries; the cap of
  // 65,536 applies even when the remaining bytes would allow more.
  return static_cast<std::size_t>(
      std::min<std::uint64_t>({n, c.remaining() / min_entry, 1u << 16}));
}

// Unordered maps iterate in no fixed order, so keys are collected and sorted before output.
template <class Map>
std::vector<std::uint32_t> sorted_keys(const Map& m) {
  std::vector<std::uint32_t> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  std::ranges::sort(keys);
  return keys;
}

// Refuses a count that does not fit in u32 rather than truncating it, because a truncated count
// would make the decoder misread everything after it.
std::expected<void, ReadError> write_count(OutputBuffer& out, std::size_t n) {
  if (n > UINT32_MAX)
    return std::unexpected(ReadError(IoError::other("map too large for a 32-bit count")));
  out.write_u32(static_cast<std::uint32_t>(n));
  return {};
}

}  // namespace

ReadResult<MotionKinematics> MotionKinematics::read(ByteCursor& c) {
  return guard_allocation(c, [&]() -> ReadResult<MotionKinematics> {
    MotionKinematics mk;
    MV_TRY(mk.id, c.read_u32());
    MV_TRY(mk.version, c.read_u32());
    MV_TRY(const std::uint32_t n1, c.read_u32());
    // The minimum of 8 bytes per entry is a u32 key plus a u32 value.
    mk.setup_defaults.reserve(room(c, n1, 8));
    for (std::uint32_t i = 0; i < n1; ++i) {
      MV_TRY_VOID(claim_map_entry<decltype(mk.setup_defaults)::value_type>(c));
      MV_TRY(const std::uint32_t key, c.read_u32());
      MV_TRY(const std::uint32_t value, c.read_u32());
      mk.setup_defaults.insert_or_assign(key, value);
    }
    MV_TRY(const std::uint32_t n2, c.read_u32());
    // The minimum of 12 bytes per table is its table_id, parameter and cycle count.
    mk.tables.reserve(room(c, n2, 12));
    for (std::uint32_t i = 0; i < n2; ++i) {
      MV_TRY_VOID(claim_map_entry<decltype(mk.tables)::value_type>(c));
      MotionKinematicsTable t;
      MV_TRY(t.table_id, c.read_u32());
      MV_TRY(t.parameter, c.read_u32());
      MV_TRY(const std::uint32_t n3, c.read_u32());
      // The minimum of 5 bytes per cycle is its key plus the flags byte, when no vectors follow.
      t.cycles.reserve(room(c, n3, 5));
      for (std::uint32_t j = 0; j < n3; ++j) {
        MV_TRY_VOID(claim_map_entry<decltype(t.cycles)::value_type>(c));
        MV_TRY(const std::uint32_t key, c.read_u32());
        MV_TRY(const std::uint8_t flags, c.read_u8());
        KinematicsCycle cycle;
        // Bit 0x01 means the first vector follows and bit 0x02 the second, in that order; other
        // bits are ignored. For example, flags 0x03 reads both vectors and 0x00 reads neither.
        if (flags & 0x01) {
          MV_TRY(cycle.first_vector, common::Vector3::read(c));
        }
        if (flags & 0x02) {
          MV_TRY(cycle.second_vector, common::Vector3::read(c));
        }
        t.cycles.insert_or_assign(key, std::move(cycle));
      }
      // The key is copied out first so it does not refer into t while t is moved into the map; a
      // later duplicate table_id replaces the earlier table.
      const std::uint32_t table_id = t.table_id;
      mk.tables.insert_or_assign(table_id, std::move(t));
    }
    return mk;
  });
}

std::expected<void, ReadError> MotionKinematics::write(OutputBuffer& out) const {
  // The encoding stores only table_id and the decoder keys tables by it, so a
  // table stored under another key would come back under the wrong key or
  // replace another table. Checked before anything is written; the lowest
  // such key is named, whatever the map's order.
  const MotionKinematicsTable* mismatch = nullptr;
  std::uint32_t mismatch_key = 0;
  for (const auto& [key, table] : tables) {
    // Keeps the smallest mismatching key, so the error names the same table on every run.
    if (table.table_id != key && (mismatch == nullptr || key < mismatch_key)) {
      mismatch = &table;
      mismatch_key = key;
    }
  }
  if (mismatch != nullptr) {
    return std::unexpected(
        ReadError(IoError::other(fmt::format("motion kinematics table under key {} has table_id {}",
                                             mismatch_key, mismatch->table_id))));
  }
  out.write_u32(id);
  out.write_u32(version);
  MV_TRY_VOID(write_count(out, setup_defaults.size()));
  for (std::uint32_t key : sorted_keys(setup_defaults)) {
    out.write_u32(key);
    out.write_u32(setup_defaults.at(key));
  }
  MV_TRY_VOID(write_count(out, tables.size()));
  for (std::uint32_t key : sorted_keys(tables)) {
    const MotionKinematicsTable& t = tables.at(key);
    out.write_u32(t.table_id);
    out.write_u32(t.parameter);
    MV_TRY_VOID(write_count(out, t.cycles.size()));
    for (std::uint32_t ck : sorted_keys(t.cycles)) {
      const KinematicsCycle& cycle = t.cycles.at(ck);
      out.write_u32(ck);
      // The flags byte is rebuilt from which vectors are present, mirroring the bits the reader
      // tests.
      out.write_u8(static_cast<std::uint8_t>((cycle.first_vector ? 0x01 : 0) |
                                             (cycle.second_vector ? 0x02 : 0)));
      if (cycle.first_vector) cycle.first_vector->write(out);
      if (cycle.second_vector) cycle.second_vector->write(out);
    }
  }
  return {};
}

std::string KinematicsCycle::debug() const {
  return common::DebugStruct("KinematicsCycle")
      .field("first_vector", first_vector)
      .field("second_vector", second_vector)
      .finish();
}

std::string MotionKinematicsTable::debug() const {
  return common::DebugStruct("MotionKinematicsTable")
      .field("table_id", table_id)
      .field("parameter", parameter)
      .field("cycles", cycles)
      .finish();
}

std::string MotionKinematics::debug() const {
  return common::DebugStruct("MotionKinematics")
      .field("id", id)
      .field("version", version)
      .field("setup_defaults", setup_defaults)
      .field("tables", tables)
      .finish();
}

}  // namespace marrowvale::dat
