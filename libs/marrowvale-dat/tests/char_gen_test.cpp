#include <gtest/gtest.h>

#include "marrowvale/dat/file_type/char_gen.hpp"
#include "marrowvale/dat/utils.hpp"
#include "marrowvale/forge/generate.hpp"

using namespace marrowvale::dat;
namespace forge = marrowvale::forge;

namespace {
ReadResult<CharGen> decode(const Bytes& b) {
  ByteCursor c(b);
  return CharGen::read(c);
}
}  // namespace

TEST(CharGen, SmallestTable) {
  const Bytes b{0x02, 0, 0, 0x0E, 9, 9, 9, 9, 0, 7, 0};
  auto g = decode(b);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->id, 0x0E000002u);
  EXPECT_TRUE(g->starter_areas.empty() && g->heritage_groups.empty());
  EXPECT_TRUE(decode(Bytes(b.begin(), b.end() - 1)).error().is_end_of_data());
  EXPECT_TRUE(decode(Bytes(b.begin(), b.begin() + 4))
                  .error()
                  .is_end_of_data());  // fails at the count, not the skip
  Bytes trailing = b;
  trailing.insert(trailing.end(), {1, 2, 3});
  EXPECT_TRUE(decode(trailing));
}

TEST(CharGen, StarterLocationIsThirtyTwoBytes) {
  OutputBuffer out;
  out.write_u32(CharGen::FILE_ID);
  out.write_u32(0);
  out.write_u8(1);  // one area
  marrowvale::dat::write_dotnet_string(out, "Vale");
  out.write_u8(1);  // one location
  out.write_u32(0x11);
  for (int i = 0; i < 7; ++i) out.write_f32(static_cast<float>(i));
  out.write_u8(0);
  out.write_u8(0);
  auto g = decode(out.bytes());
  ASSERT_TRUE(g);
  EXPECT_EQ(out.bytes().size(), 4 + 4 + 1 + 5 + 1 + 32 + 1 + 1u);
  EXPECT_EQ(g->starter_areas.at(0).locations.at(0).frame.orientation.z, 6.0f);
  // A frame cut inside its orientation carries the geometry entries.
  Bytes cut(out.bytes().begin(), out.bytes().begin() + 4 + 4 + 1 + 5 + 1 + 4 + 20);
  auto r = decode(cut);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().context().size(), 2u);
  EXPECT_EQ(r.error().context()[0].text, "While parsing field 'y' in Quaternion");
  EXPECT_EQ(r.error().context()[1].text, "While parsing field 'orientation' in Frame");
}

TEST(CharGen, RepeatedGroupKeysAndSignedGenderKeys) {
  CharGen g;
  g.id = CharGen::FILE_ID;
  HeritageGroup h;
  h.name = "First";
  g.heritage_groups.emplace(4, h);
  Bytes b = marrowvale::dat::encode(g).value();
  // Append a second group under the same key by rewriting the map count.
  HeritageGroup later;
  later.name = "Later";
  later.genders.emplace(-1, CharacterGenGender{});
  CharGen g2;
  g2.heritage_groups.emplace(4, later);
  const Bytes b2 = marrowvale::dat::encode(g2).value();
  const std::size_t header = 4 + 4 + 1 + 1;  // id, skip, no areas, skip
  ASSERT_EQ(b[header], 1);
  b[header] = 2;
  b.insert(b.end(), b2.begin() + header + 1, b2.end());
  auto back = decode(b);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->heritage_groups.size(), 1u);
  EXPECT_EQ(back->heritage_groups.at(4).name, "Later");
  EXPECT_TRUE(back->heritage_groups.at(4).genders.contains(-1));
}

TEST(Appearance, PackedIds) {
  struct Row {
    Bytes bytes;
    std::uint32_t id;
    std::uint64_t consumed;
  };
  const Row rows[] = {{{0x34, 0x12}, 0x04001234, 2},
                      {{0x01, 0x80, 0x02, 0x00}, 0x04010002, 4},
                      {{0x01, 0xC0, 0x02, 0x00}, 0x04010002, 4},
                      {{0x00, 0xBC, 0x00, 0x00}, 0x40000000, 4}};
  for (const auto& row : rows) {
    ByteCursor c(row.bytes);
    EXPECT_EQ(*read_known_type_data_id(c, 0x04000000), row.id);
    EXPECT_EQ(c.position(), row.consumed);
  }
  const Bytes cut{0x01, 0x80, 0x02};
  ByteCursor c(cut);
  EXPECT_TRUE(read_known_type_data_id(c, 0x04000000).error().is_end_of_data());
}

TEST(Appearance, ObjDescLayout) {
  const Bytes empty{0xAB, 0, 0, 0};
  ByteCursor c(empty);
  auto d = ObjDesc::read(c);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->base_id);
  EXPECT_EQ(c.position(), 4u);

  // At position 6: two bytes skipped, one range (offset unit 3, length unit 0), one indexed id;
  // ends at 21 → 24.
  Bytes b(6, 0xEE);
  b.insert(b.end(), {0xEE, 0xEE, 0x00, 1, 0, 1, 0x10, 0x00, 0x20, 0x00, 3, 0, 0x07, 0x05, 0x00});
  ByteCursor at6(b);
  at6.set_position(6);
  auto r = ObjDesc::read(at6);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->base_id, 0x04000010u);
  ASSERT_EQ(r->id_ranges.size(), 1u);
  EXPECT_EQ(r->id_ranges[0], (IdRange{0x04000020, 24, 2048}));
  EXPECT_EQ(r->indexed_ids.at(0), (IndexedId{7, 0x01000005}));
  EXPECT_EQ(at6.position(), 24u);  // the data ends at 21; the final alignment passes the end

  const Bytes two_pairs_one_present{0, 0, 2, 0, 1, 0x01, 0x00, 0x02, 0x00};
  ByteCursor p(two_pairs_one_present);
  EXPECT_TRUE(ObjDesc::read(p).error().is_end_of_data());
}

// One range, one pair and one indexed id, with long and short packed ids:
// decoded whole with bytes to spare, and cut short at every byte of the three
// records, where the failure names the record, field and field start.
TEST(Appearance, ObjDescTinyRecordsWholeAndCutShort) {
  const Bytes b{0x11, 1,    1,    1,              // header: one of each
                0x10, 0x00,                       // base id, short form
                0x01, 0x80, 0x02, 0x00, 3,    1,  // range at 6: long id, offset, length
                9,    0x00, 0x80, 0x05, 0x00,     // pair at 12: index, long first id
                0x06, 0x00,                       // short second id at 17
                4,    0x07, 0x00,                 // indexed id at 19: index, short id
                0,    0};                         // alignment to 24
  ByteCursor c(b);
  auto d = ObjDesc::read(c);
  ASSERT_TRUE(d) << d.error().debug();
  EXPECT_EQ(d->base_id, 0x04000010u);
  EXPECT_EQ(d->id_ranges, (std::vector<IdRange>{{0x04010002, 24, 8}}));
  EXPECT_EQ(d->id_pairs, (std::vector<IndexedIdPair>{{9, 0x05000005, 0x05000006}}));
  EXPECT_EQ(d->indexed_ids, (std::vector<IndexedId>{{4, 0x01000007}}));
  EXPECT_EQ(c.position(), 24u);

  struct Cut {
    std::size_t length;
    FailurePoint where;
  };
  const Cut cuts[] = {
      {6, {"IdRange", "id", 6}},
      {7, {"IdRange", "id", 6}},
      {9, {"IdRange", "id", 6}},
      {10, {"IdRange", "offset", 10}},
      {11, {"IdRange", "length", 11}},
      {12, {"IndexedIdPair", "index", 12}},
      {13, {"IndexedIdPair", "first_id", 13}},
      {16, {"IndexedIdPair", "first_id", 13}},
      {17, {"IndexedIdPair", "second_id", 17}},
      {18, {"IndexedIdPair", "second_id", 17}},
      {19, {"IndexedId", "index", 19}},
      {21, {"IndexedId", "id", 20}},
  };
  for (const auto& cut : cuts) {
    const Bytes shorter(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut.length));
    ByteCursor sc(shorter);
    auto r = ObjDesc::read(sc);
    ASSERT_FALSE(r) << cut.length;
    EXPECT_TRUE(r.error().is_end_of_data()) << cut.length;
    ASSERT_FALSE(r.error().failure_points().empty()) << cut.length;
    EXPECT_EQ(r.error().failure_points().front(), cut.where) << cut.length;
  }
}

TEST(Appearance, HairFlagAndLengthUnit) {
  // first_value, flag 2, second_value, then an ObjDesc at 9 → aligned to 12 with one range of
  // length unit 1.
  const Bytes hair{1,    0, 0, 0, 2, 3,    0,    0,    0,    0xEE, 0xEE,
                   0xEE, 0, 1, 0, 0, 0x01, 0x00, 0x02, 0x00, 0,    1};
  ByteCursor c(hair);
  auto h = HairStyle::read(c);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->flag);  // only a stored 1 is true
  EXPECT_EQ(h->second_value, 3u);
  ASSERT_EQ(h->obj_desc.id_ranges.size(), 1u);
  EXPECT_EQ(h->obj_desc.id_ranges[0].offset, 0u);
  EXPECT_EQ(h->obj_desc.id_ranges[0].length, 8u);
  Bytes one = hair;
  one[4] = 1;
  ByteCursor c1(one);
  EXPECT_TRUE(HairStyle::read(c1)->flag);
}

TEST(CharGen, RandomRoundTrip) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    forge::Rng rng(seed);
    const CharGen g = forge::generate_char_gen(rng, 1 + static_cast<std::uint32_t>(seed % 3));
    const Bytes b = marrowvale::dat::encode(g).value();
    auto back = decode(b);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, g);
    EXPECT_EQ(marrowvale::dat::encode(*back).value(), b);
  }
}
