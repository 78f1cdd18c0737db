/*
 * Round-trips MotionKinematics records through write and read to pin down their byte layout. The
 * layout is a header of id, version and setup_defaults count, then the key/value pairs, then a
 * table count and tables of table_id, a second word, a cycle count and cycles. Each cycle is a u32
 * key and a flag byte whose bits choose which of two Vector3 values follow. The tests cover key
 * order, repeated keys, cut input, unknown flag bits and the rule that each table's table_id
 * equals its map key.
 */
#include <gtest/gtest.h>

#include "marrowvale/dat/file_type/motion_kinematics.hpp"

using namespace marrowvale::dat;
using marrowvale::common::Vector3;

namespace {
Bytes encode(const MotionKinematics& mk) {
  OutputBuffer out;
  // A failed write marks the test but still returns whatever bytes were written.
  EXPECT_TRUE(mk.write(out));
  return std::move(out).take();
}
ReadResult<MotionKinematics> decode(const Bytes& b) {
  ByteCursor c(b);
  return MotionKinematics::read(c);
}
}  // namespace

TEST(MotionKinematics, NewEncodesToSixteenBytes) {
  const Bytes b = encode(MotionKinematics::create());
  // Sixteen bytes: four of id, version 1, then zero counts for setup_defaults and for tables.
  EXPECT_EQ(b, (Bytes{0x4B, 0x54, 0x4F, 0x4D, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto mk = decode(b);
  ASSERT_TRUE(mk);
  EXPECT_EQ(mk->id, 0x4D4F544Bu);
  EXPECT_EQ(mk->version, 1u);
  EXPECT_TRUE(mk->setup_defaults.empty() && mk->tables.empty());
  // Dropping the last byte cuts the table count short, so read reports end of data rather than
  // some other error.
  EXPECT_TRUE(decode(Bytes(b.begin(), b.end() - 1)).error().is_end_of_data());
  Bytes trailing = b;
  trailing.push_back(0xAA);
  // read does not require the cursor to reach the end, so trailing bytes are accepted.
  EXPECT_TRUE(decode(trailing));
}

TEST(MotionKinematics, EncodesInAscendingUnsignedKeyOrder) {
  MotionKinematics mk = MotionKinematics::create();
  // Keys where signed and unsigned order differ: 0x80000000 must be written after 0x7FFFFFFF.
  mk.setup_defaults = {{0x80000000u, 1}, {0x7FFFFFFFu, 2}, {5, 3}};
  for (std::uint32_t id : {9u, 0x80000000u, 2u}) {
    MotionKinematicsTable t{id, id * 2, {}};
    t.cycles[30] = KinematicsCycle{Vector3{1, 2, 3}, std::nullopt};
    t.cycles[10] = KinematicsCycle{std::nullopt, Vector3{4, 5, 6}};
    t.cycles[20] = KinematicsCycle{Vector3{7, 8, 9}, Vector3{1, 1, 1}};
    // A cycle with neither vector still takes its key and flag byte, 5 bytes.
    t.cycles[40] = KinematicsCycle{};
    mk.tables[id] = t;
  }
  const Bytes b = encode(mk);
  ByteCursor c(b);
  // Offset 12 is the first setup_defaults key after id, version and count; each pair is 8 bytes,
  // so offset 20 holds the second key.
  c.set_position(12);
  EXPECT_EQ(*c.read_u32(), 5u);
  c.set_position(20);
  EXPECT_EQ(*c.read_u32(), 0x7FFFFFFFu);
  auto back = decode(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, mk);
  // Encoding the decoded record gives the same bytes, so read and write agree on order and sizes.
  EXPECT_EQ(encode(*back), b);
  // Cycle sizes: 5 (none), 17 (one), 29 (both) bytes.
  EXPECT_EQ(b.size(), 16 + 8 * 3 + 3 * (12 + 5 + 17 + 17 + 29));
}

TEST(MotionKinematics, RepeatedKeysAndUnknownFlags) {
  OutputBuffer out;
  // Id, version 1, two setup_defaults pairs under key 7 (values 1 then 2), then one table with
  // table_id 3, second word 0 and one cycle under key 5.
  for (std::uint32_t v : {0x4D4F544Bu, 1u, 2u, 7u, 1u, 7u, 2u, 1u, 3u, 0u, 1u, 5u})
    out.write_u32(v);
  out.write_u8(0xFC);  // no vector bits
  auto mk = decode(out.bytes());
  ASSERT_TRUE(mk);
  EXPECT_EQ(mk->setup_defaults.size(), 1u);
  // For a repeated key the later pair replaces the earlier one.
  EXPECT_EQ(mk->setup_defaults.at(7), 2u);
  const auto& cycle = mk->tables.at(3).cycles.at(5);
  EXPECT_FALSE(cycle.first_vector || cycle.second_vector);
  const Bytes again = encode(*mk);
  // Flag bits other than the vector bits are not kept, so encoding again writes a zero flag.
  EXPECT_EQ(again.back(), 0x00);
}

TEST(MotionKinematics, VectorCutCarriesItsEntry) {
  OutputBuffer out;
  // Id 1 is read without complaint; one table with table_id 3 and one cycle under key 5, whose
  // flag 0x01 announces a vector of which only x follows.
  for (std::uint32_t v : {1u, 1u, 0u, 1u, 3u, 0u, 1u, 5u}) out.write_u32(v);
  out.write_u8(0x01);
  out.write_f32(1);
  auto r = decode(out.bytes());
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().context().size(), 1u);
  // Exactly one context entry, naming the field where the data ran out.
  EXPECT_EQ(r.error().context()[0].text, "While parsing field 'y' in Vector3");
  OutputBuffer inflated;
  // A setup_defaults count of 0xFFFFFFFF with nothing behind it fails as end of data.
  for (std::uint32_t v : {1u, 1u, 0xFFFFFFFFu}) inflated.write_u32(v);
  EXPECT_TRUE(decode(inflated.bytes()).error().is_end_of_data());
}

// Two tables under keys 5 and 6 that both say table_id 9 would decode as one
// table: the encoder refuses instead of losing one, and writes nothing.
TEST(MotionKinematics, TableIdMustEqualItsKey) {
  struct Row {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> key_and_table_id;
    const char* error;  // nullptr when the record encodes
  };
  // The first mismatch in key order is reported, with the key printed as unsigned decimal.
  const Row rows[] = {
      {{{5, 9}, {6, 9}}, "motion kinematics table under key 5 has table_id 9"},
      {{{5, 5}, {6, 9}}, "motion kinematics table under key 6 has table_id 9"},
      {{{0x80000000u, 0}}, "motion kinematics table under key 2147483648 has table_id 0"},
      {{{5, 5}, {6, 6}}, nullptr},
  };
  for (const auto& row : rows) {
    MotionKinematics mk = MotionKinematics::create();
    for (const auto& [key, table_id] : row.key_and_table_id)
      mk.tables[key] = MotionKinematicsTable{table_id, 1, {}};
    OutputBuffer out;
    auto r = mk.write(out);
    if (row.error == nullptr) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*decode(std::move(out).take()), mk);
    } else {
      ASSERT_FALSE(r) << row.error;
      EXPECT_EQ(r.error().message(), row.error);
      // A refused write leaves the buffer empty.
      EXPECT_TRUE(std::move(out).take().empty()) << row.error;
    }
  }
}
