/*
 * Tests SpellTable decoding on buffers that are either hand-built or encoded from small records.
 * The cases cover the byte layout, the width of the per-type extras, string alignment, and the
 * chain of context entries a failure carries, innermost first. They also cover the report a failed
 * variant gives, the range check on tier counts, map ordering of tiers, and large random round
 * trips. Every decode goes through `decode`, which also requires a failed read to leave the cursor
 * at 0.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "marrowvale/dat/file_type/spell_table.hpp"
#include "marrowvale/dat/utils.hpp"
#include "marrowvale/forge/generate.hpp"

using namespace marrowvale::dat;
namespace forge = marrowvale::forge;

namespace {

// Collects the context texts in stored order; the tests show the innermost field comes first.
std::vector<std::string> entries(const ReadError& e) {
  std::vector<std::string> out;
  for (const auto& c : e.context()) out.push_back(c.text);
  return out;
}

// Gives the extras the alternative that matches `type`: Enchantment for 1 and 12, PortalSummon for
// 7, and the default for anything else. The raw components are eight values of 3.
SpellBase spell(std::uint32_t type, std::string name = "ab") {
  SpellBase s;
  s.name = std::move(name);
  s.description = "d";
  s.meta_spell_type = type;
  s.raw_components.assign(8, 3);
  if (type == 1 || type == 12) s.extras.value = SpellExtras::Enchantment{60.0, 0.5f, 0.25f};
  if (type == 7) s.extras.value = SpellExtras::PortalSummon{120.0};
  return s;
}

// One stored tier of a spell set: its key, the stored spell count and the spells.
struct StoredTier {
  std::uint32_t key;
  // The count is signed and written apart from `spells`, so a test can store a negative count or
  // one that disagrees with the values that follow.
  std::int32_t count;
  std::vector<std::uint32_t> spells;
};

// A table of no spells and one spell set, key 5, holding `tiers` in the given order.
Bytes table_with_set(const std::vector<StoredTier>& tiers) {
  // Layout: id at 0, spell count at 4, the u16 set count and a zero u16 at 8, the set key at 12,
  // the u16 tier count at 16, then each tier's key and count. For the first tier these sit at 20
  // and 24, and its spells start at 28.
  OutputBuffer out;
  out.write_u32(1);
  out.write_u32(0);  // no spells
  out.write_u16(1);
  out.write_u16(0);
  out.write_u32(5);  // set key
  out.write_u16(static_cast<std::uint16_t>(tiers.size()));
  out.write_u16(0);
  for (const auto& t : tiers) {
    out.write_u32(t.key);
    out.write_i32(t.count);
    for (auto v : t.spells) out.write_u32(v);
  }
  return std::move(out).take();
}

// Wraps one spell under key 1 in a table with the real file id. `value()` makes a failed encode
// stop the test.
Bytes table_with(const SpellBase& s) {
  SpellTable t;
  t.id = SpellTable::FILE_ID;
  t.spells.emplace(1, s);
  return marrowvale::dat::encode(t).value();
}

ReadResult<SpellTable> decode(const Bytes& b) {
  ByteCursor c(b);
  auto r = SpellTable::read(c);
  // Because this check lives in the helper, every failing decode in this file also checks that the
  // cursor was put back to 0.
  if (!r) {
    EXPECT_EQ(c.position(), 0u);
  }
  return r;
}

}  // namespace

TEST(SpellTable, SmallestTable) {
  // Twelve bytes: the id, a zero spell count and the zero set-count words. Dropping the last byte
  // fails in `spell_sets`, and two bytes are too few even for the id.
  const Bytes b{0x0E, 0, 0, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0};
  auto t = decode(b);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->spells.empty() && t->spell_sets.empty());
  auto cut = decode(Bytes(b.begin(), b.end() - 1));
  EXPECT_EQ(entries(cut.error()),
            std::vector<std::string>{"While parsing field 'spell_sets' in SpellTable"});
  EXPECT_EQ(entries(decode(Bytes{1, 2}).error()),
            std::vector<std::string>{"While parsing field 'id' in SpellTable"});
}

TEST(SpellTable, ExtrasWidthByType) {
  // Widths are 16 for an enchantment, whose three values are encoded in 16 bytes, 8 for a portal
  // lifetime, and 0 for every other type, including 0xFFFFFFFF. For type 1 the total is 20 + 120 +
  // 16 + 4 = 160 bytes.
  for (auto [type, width] : {std::pair{1u, 16u},
                             {12u, 16u},
                             {7u, 8u},
                             {0u, 0u},
                             {2u, 0u},
                             {13u, 0u},
                             {0xFFFFFFFFu, 0u}}) {
    const Bytes b = table_with(spell(type));
    auto t = decode(b);
    ASSERT_TRUE(t) << type;
    EXPECT_EQ(t->spells.at(1), spell(type)) << type;
    // id, counts, key, "ab" with padding, "d" with padding, then 120 fixed bytes plus the extras,
    // then the sets.
    EXPECT_EQ(b.size(), 4u + 4 + 4 + 4 + 4 + 120 + width + 4) << type;
  }
}

TEST(SpellTable, NameAlignment) {
  // The name starts at 12, a multiple of four: a 5-byte name ends 7 bytes later and one byte is
  // skipped.
  const Bytes five = table_with(spell(0, "abcde"));
  // Byte 12 is the start of the name's length prefix, which holds 5. The prefix and five
  // characters fill 12 to 18, so 19 is the skipped byte.
  EXPECT_EQ(five[12], 5);
  EXPECT_EQ(five[20], 1);  // description length right after the skipped byte at 19
  const Bytes two = table_with(spell(0, "ab"));
  EXPECT_EQ(two[16], 1);  // nothing skipped after a 2-byte name
  // Lengths 0 to 7 cover every remainder the padding after the name can have.
  for (std::size_t len = 0; len <= 7; ++len) {
    const Bytes b = table_with(spell(2, std::string(len, 'n')));
    EXPECT_EQ(decode(b)->spells.at(1).name, std::string(len, 'n'));
  }
}

TEST(SpellTable, VariantFailureListsAllThree) {
  Bytes b = table_with(spell(7));
  // Twenty bytes reach the end of the description, then 52 of the fixed bytes come before the
  // extras.
  const std::size_t extras_at = 4 + 4 + 4 + 4 + 4 + 52;
  b.resize(extras_at + 4);  // ends 4 bytes into portal_lifetime
  auto r = decode(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(entries(r.error()),
            (std::vector<std::string>{"While parsing field 'extras' in SpellBase",
                                      "While parsing field 'spells' in SpellTable"}));
  const ReadError& v = r.error().innermost();
  // The variant error keeps one failure per alternative, in order. Enchantment fails its type
  // assertion at the extras position, PortalSummon runs out of data, and None fails its own
  // assertion.
  ASSERT_EQ(v.kind(), ReadError::Kind::Variant);
  EXPECT_EQ(v.position(), extras_at);
  ASSERT_EQ(v.variants().size(), 3u);
  EXPECT_EQ(v.variants()[0].name, "Enchantment");
  EXPECT_EQ(
      v.variants()[0].error.message(),
      fmt::format("assertion failed: `meta_spell_type == 1 || meta_spell_type == 12` at 0x{:x}",
                  extras_at));
  EXPECT_EQ(v.variants()[1].name, "PortalSummon");
  EXPECT_TRUE(v.variants()[1].error.is_end_of_data());
  EXPECT_EQ(entries(v.variants()[1].error),
            std::vector<std::string>{
                "While parsing field 'portal_lifetime' in SpellExtras::PortalSummon"});
  EXPECT_EQ(v.variants()[2].name, "None");
  EXPECT_EQ(
      v.variants()[2].error.assertion_message(),
      "assertion failed: `meta_spell_type != 1 && meta_spell_type != 12 && meta_spell_type != 7`");
}

TEST(SpellTable, FieldFailuresCarryTheirEntries) {
  const Bytes full = table_with(spell(2));
  // With type 2 there are no extras, so the full table is 144 bytes.
  auto cut_at = [&](std::size_t n) {
    return decode(Bytes(full.begin(), full.begin() + static_cast<long>(n)));
  };
  // Cut 22 ends inside `school`, which begins at 20 right after the description. Cut 14 ends
  // inside the name, which starts at 12. Cut 9 ends inside the spell's map key, before any
  // SpellBase field.
  EXPECT_EQ(entries(cut_at(22).error()),
            (std::vector<std::string>{"While parsing field 'school' in SpellBase",
                                      "While parsing field 'spells' in SpellTable"}));
  EXPECT_EQ(entries(cut_at(14).error()),
            (std::vector<std::string>{"While parsing field 'name' in SpellBase",
                                      "While parsing field 'spells' in SpellTable"}));
  EXPECT_EQ(entries(cut_at(9).error()),
            std::vector<std::string>{"While parsing field 'spells' in SpellTable"});
  // Six bytes short removes the 4 set bytes and the last 2 bytes of the spell, which fall in
  // `mana_mod`.
  EXPECT_EQ(entries(cut_at(full.size() - 6).error()),
            (std::vector<std::string>{"While parsing field 'mana_mod' in SpellBase",
                                      "While parsing field 'spells' in SpellTable"}));
}

TEST(SpellTable, Tiers) {
  auto with_tier = [](std::int32_t count, std::vector<std::uint32_t> values) {
    return table_with_set({{10, count, std::move(values)}});
  };
  auto ok = decode(with_tier(0, {}));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->spell_sets.at(5).tiers.at(10).spells.empty());
  auto two = decode(with_tier(2, {7, 8}));
  EXPECT_EQ(two->spell_sets.at(5).tiers.at(10).spells, (std::vector<std::uint32_t>{7, 8}));

  // A count of -1 is rejected by the range check before any spell is read. The check reports
  // position 28, just past the count.
  auto negative = decode(with_tier(-1, {}));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().innermost().assertion_message(),
            "count -1 is out of range of the unsigned size type");
  EXPECT_EQ(negative.error().innermost().position(), 28u);
  EXPECT_EQ(entries(negative.error()),
            (std::vector<std::string>{"While parsing field 'tiers' in SpellSet",
                                      "While parsing field 'spell_sets' in SpellTable"}));
  // A huge count passes the range check but then runs out of data while reading spells, which adds
  // the SpellSetTiers entry to the chain.
  auto huge = decode(with_tier(2147483647, {1}));
  EXPECT_TRUE(huge.error().is_end_of_data());
  EXPECT_EQ(entries(huge.error()),
            (std::vector<std::string>{"While parsing field 'spells' in SpellSetTiers",
                                      "While parsing field 'tiers' in SpellSet",
                                      "While parsing field 'spell_sets' in SpellTable"}));
  Bytes count_cut = with_tier(1, {});
  // Twenty-six bytes stop halfway through the count stored at 24.
  count_cut.resize(26);
  EXPECT_EQ(entries(decode(count_cut).error())[0],
            "While parsing field 'spell_count' in SpellSetTiers");
}

TEST(SpellTable, TiersStoredOutOfOrderAreFoundInKeyOrder) {
  // Keys 20, 10, 20: the map iterates 10 then 20, the second 20 replacing the first.
  auto t = decode(table_with_set({{20, 1, {1}}, {10, 1, {2}}, {20, 1, {3}}}));
  ASSERT_TRUE(t);
  const auto& tiers = t->spell_sets.at(5).tiers;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> seen;
  for (const auto& [key, tier] : tiers) seen.emplace_back(key, tier.spells);
  EXPECT_EQ(seen, (decltype(seen){{10, {2}}, {20, {3}}}));
  // 5 is the set key and must not turn up as a tier key.
  EXPECT_FALSE(tiers.contains(5));
  // Map equality ignores insertion order, and the tier stored first under 20 has been replaced.
  EXPECT_EQ(tiers, (decltype(SpellSet::tiers){{20, {1, {3}}}, {10, {1, {2}}}}));
}

TEST(SpellTable, RandomRoundTrip) {
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    forge::Rng rng(seed);
    // Two hundred spells and ten sets per seed. Encoding the decoded table must give back the same
    // bytes.
    const SpellTable t = forge::generate_spell_table(rng, 200, 10);
    const Bytes b = marrowvale::dat::encode(t).value();
    auto back = decode(b);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, t);
    EXPECT_EQ(marrowvale::dat::encode(*back).value(), b);
  }
}

TEST(SpellTable, DebugFormNamesFieldsInOrder) {
  const std::string d = spell(7).debug();
  // `rfind` from 0 tests for a prefix. The alignment steps show up as `()` fields between the
  // strings.
  EXPECT_EQ(
      d.rfind("SpellBase { name: \"ab\", _align1: (), description: \"d\", _align2: (), school: 0",
              0),
      0u);
  EXPECT_NE(d.find("extras: PortalSummon { portal_lifetime: 120 }"), std::string::npos);
}
