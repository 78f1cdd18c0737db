// Every record type, generated from thousands of seeds: encoding then decoding
// gives the record back, reads exactly the bytes written, and encoding the
// decoded record gives the same bytes. Cuts of the encoding fail cleanly.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "marrowvale/dat/file_type/appearance.hpp"
#include "marrowvale/dat/file_type/char_gen.hpp"
#include "marrowvale/dat/file_type/chat_pose_table.hpp"
#include "marrowvale/dat/file_type/motion_kinematics.hpp"
#include "marrowvale/dat/file_type/spell_table.hpp"
#include "marrowvale/dat/utils.hpp"
#include "marrowvale/forge/generate.hpp"

using namespace marrowvale::dat;
namespace forge = marrowvale::forge;

namespace {

constexpr std::uint64_t kSeeds = 2000;

// Running out of data, directly or as the reason the selected alternative of
// a variant field failed.
bool ran_out(const ReadError& e) {
  if (e.is_end_of_data()) return true;
  for (const auto& v : e.innermost().variants()) {
    if (v.error.is_end_of_data()) return true;
  }
  return false;
}

// Encode, decode, compare; then a cut in the second half must fail for lack
// of data, and (for records whose decoders promise it) leave the cursor at 0.
// The last 3 bytes may be alignment a record is allowed to lack.
template <class T>
void round_trip(const T& record, std::uint64_t seed, bool restores_cursor) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  auto bytes = encode(record);
  ASSERT_TRUE(bytes) << bytes.error().message();
  ByteCursor c(*bytes);
  auto back = T::read(c);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(c.position(), bytes->size()) << "decoder read other bytes than the encoder wrote";
  EXPECT_TRUE(*back == record) << "wrote " << record.debug() << "\nread " << back->debug();
  EXPECT_EQ(back->debug(), record.debug());
  auto again = encode(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bytes);

  if (bytes->size() < 8) return;
  const std::size_t cut = bytes->size() / 2 + seed % (bytes->size() / 2 - 3);
  ByteCursor short_cursor(std::span(bytes->data(), cut));
  auto cut_back = T::read(short_cursor);
  ASSERT_FALSE(cut_back) << "a record cut to " << cut << " of " << bytes->size() << " bytes";
  EXPECT_TRUE(ran_out(cut_back.error())) << cut_back.error().message();
  if (restores_cursor) {
    EXPECT_EQ(short_cursor.position(), 0u);
  }
}

// Arbitrary bit patterns, NaN payloads and infinities included.
float any_float(forge::Rng& rng) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(rng.next()));
}

}  // namespace

TEST(RecordRoundTrip, CharacterGenerator) {
  for (std::uint64_t seed = 1; seed <= kSeeds / 4; ++seed) {
    forge::Rng rng(seed);
    round_trip(forge::generate_char_gen(rng, 1), seed, false);
  }
}

TEST(RecordRoundTrip, SpellTable) {
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    forge::Rng rng(seed);
    round_trip(forge::generate_spell_table(rng, rng.below(12), rng.below(4)), seed, true);
  }
}

TEST(RecordRoundTrip, ChatPoseTable) {
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    forge::Rng rng(seed);
    round_trip(forge::generate_chat_pose_table(rng, rng.below(12)), seed, true);
  }
}

TEST(RecordRoundTrip, MotionKinematics) {
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    forge::Rng rng(seed);
    round_trip(forge::generate_motion_kinematics(rng, rng.below(6)), seed, false);
  }
}

TEST(RecordRoundTrip, GeometryKeepsEveryBitPattern) {
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    forge::Rng rng(seed);
    const Frame f{{any_float(rng), any_float(rng), any_float(rng)},
                  {any_float(rng), any_float(rng), any_float(rng), any_float(rng)}};
    round_trip(f, seed, true);
    round_trip(f.orientation, seed, true);
    OutputBuffer out;
    f.origin.write(out);
    ByteCursor c(out.bytes());
    auto v = Vector3::read(c);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, f.origin);
  }
}

TEST(RecordRoundTrip, AppearanceRecordsOnTheirOwn) {
  // ObjDesc aligns on the absolute position: each record is encoded at
  // offsets 0 to 3 and decoded from the same offset.
  for (std::uint64_t seed = 1; seed <= kSeeds / 4; ++seed) {
    forge::Rng rng(seed);
    const CharGen g = forge::generate_char_gen(rng, 1);
    const CharacterGenGender& gender = g.heritage_groups.begin()->second.genders.begin()->second;
    const std::uint64_t offset = seed % 4;
    OutputBuffer out;
    out.set_position(offset);
    ASSERT_TRUE(gender.write(out));
    ByteCursor c(out.bytes());
    c.set_position(offset);
    auto back = CharacterGenGender::read(c);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, gender);
    EXPECT_EQ(c.position(), out.bytes().size());
  }
}

// Decoders without context entries say where they failed in the debug form
// (record, field, position where the field began, innermost first), and
// their messages stay as they were.
TEST(RecordFailurePoints, NameRecordFieldAndPosition) {
  struct Case {
    const char* name;
    Bytes bytes;
    ReadResult<std::string> (*decode)(ByteCursor&);
    std::vector<FailurePoint> points;
  };
  const std::vector<Case> cases = {
      {"char gen cut after its id",
       {0x02, 0, 0, 0x0E},
       [](ByteCursor& c) -> ReadResult<std::string> {
         MV_TRY(auto g, CharGen::read(c));
         return g.debug();
       },
       {{"CharGen", "starter_areas", 8}}},
      {"kinematics cut in the table count",
       {0x4B, 0x54, 0x4F, 0x4D, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       [](ByteCursor& c) -> ReadResult<std::string> {
         MV_TRY(auto m, MotionKinematics::read(c));
         return m.debug();
       },
       {{"MotionKinematics", "tables", 12}}},
      {"object description cut in its header",
       {0xAB, 0},
       [](ByteCursor& c) -> ReadResult<std::string> {
         MV_TRY(auto d, ObjDesc::read(c));
         return d.debug();
       },
       {{"ObjDesc", "", 0}}},
      {"object description cut in its second pair",
       {0xAB, 0, 2, 0, 1, 0x34, 0x12, 0x35, 0x12, 2},
       [](ByteCursor& c) -> ReadResult<std::string> {
         MV_TRY(auto d, ObjDesc::read(c));
         return d.debug();
       },
       {{"IndexedIdPair", "first_id", 10}, {"ObjDesc", "id_pairs", 4}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ByteCursor c(k.bytes);
    auto r = k.decode(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
    EXPECT_EQ(r.error().failure_points(), k.points);
  }
  const Bytes id_only{0x02, 0, 0, 0x0E};
  ByteCursor c(id_only);
  EXPECT_EQ(CharGen::read(c).error().debug(),
            "Io(IoError { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }) in "
            "[CharGen.starter_areas at 0x8]");
}
