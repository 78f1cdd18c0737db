/*
 * Builds random but repeatable DAT records and writes them into a sample archive. Every value is
 * drawn from one Rng whose stream depends only on its seed, so the same seed, scale and call order
 * give the same records. The generators follow the layouts the encoder expects: ids split into
 * short and long forms, range lengths that are multiples of 8, extras that match the spell type.
 * write_sample_archive generates every record in a fixed order, encodes it, and only then drops
 * the omitted ids before handing the rest to MvaWriter.
 */
#include "marrowvale/forge/generate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "marrowvale/content/records.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/file_type.hpp"
#include "marrowvale/dat/utils.hpp"

namespace marrowvale::forge {

using namespace marrowvale::dat;

std::uint64_t Rng::next() {
  // The state advances by a fixed step on each call, and the shifts and multiplies mix it into the
  // output, so each seed fixes the whole stream.
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint32_t Rng::below(std::uint32_t n) {
  // Reduces a 64-bit draw modulo n; the n == 0 case returns 0 and avoids a division by zero.
  return n == 0 ? 0 : static_cast<std::uint32_t>(next() % n);
}

float Rng::unit() {
  // The top 24 bits divided by 2^24 give a float in [0, 1) with every step exactly representable.
  return static_cast<float>(next() >> 40) / static_cast<float>(1ull << 24);
}

std::string Rng::word(std::uint32_t min_syllables, std::uint32_t max_syllables) {
  static constexpr std::array<const char*, 16> kOnsets = {
      "b", "d", "f", "g", "k", "l", "m", "n", "r", "s", "t", "v", "th", "sh", "br", "gl"};
  static constexpr std::array<const char*, 8> kVowels = {"a", "e", "i", "o", "u", "ae", "ou", "y"};
  std::string w;
  // Each syllable is one onset and one vowel, for example "th" + "a" gives "tha"; a zero syllable
  // count leaves the word empty.
  const std::uint32_t n = range(min_syllables, max_syllables);
  for (std::uint32_t i = 0; i < n; ++i) {
    w += kOnsets[below(kOnsets.size())];
    w += kVowels[below(kVowels.size())];
  }
  // Every onset starts with a lowercase letter, so shifting by 'a' - 'A' capitalizes it: "tha"
  // becomes "Tha".
  if (!w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

namespace {

std::vector<std::uint32_t> u32_list(Rng& rng, std::uint32_t max_len) {
  // The length is drawn from 0 to max_len, both included.
  std::vector<std::uint32_t> v(rng.below(max_len + 1));
  for (auto& x : v) x = static_cast<std::uint32_t>(rng.next());
  return v;
}

std::uint32_t packed_id(Rng& rng, std::uint32_t prefix) {
  // Mostly short forms, some long ones.
  return prefix + (rng.chance(70) ? rng.below(0x8000) : rng.range(0x8000, 0x00FFFFFF));
}

ObjDesc obj_desc(Rng& rng) {
  ObjDesc d;
  // Zero to two ranges; base_id is only set when there are ranges, matching the encoder, which
  // only writes it then, so a record encodes and decodes to an equal value.
  const std::uint32_t ranges = rng.below(3);
  if (ranges > 0) d.base_id = packed_id(rng, 0x04000000);
  for (std::uint32_t i = 0; i < ranges; ++i) {
    // Offsets are multiples of 8 up to 2040 and lengths 8 to 2048, which includes the 2048 length
    // the encoder stores as 0.
    d.id_ranges.push_back({packed_id(rng, 0x04000000), rng.below(256) * 8, rng.range(1, 256) * 8});
  }
  for (std::uint32_t i = rng.below(4); i > 0; --i) {
    d.id_pairs.push_back({static_cast<std::uint8_t>(rng.below(256)), packed_id(rng, 0x05000000),
                          packed_id(rng, 0x05000000)});
  }
  for (std::uint32_t i = rng.below(4); i > 0; --i) {
    d.indexed_ids.push_back(
        {static_cast<std::uint8_t>(rng.below(256)), packed_id(rng, 0x01000000)});
  }
  return d;
}

// Draws come in field order; adding or moving a draw here changes every record generated after it.
CharacterGenGender gender(Rng& rng, const char* name) {
  CharacterGenGender g;
  g.name = name;
  for (auto& v : g.values) v = rng.below(1000);
  g.obj_desc = obj_desc(rng);
  g.first_list = u32_list(rng, 6);
  for (std::uint32_t i = rng.range(2, 5); i > 0; --i) {
    g.hair_styles.push_back({rng.below(64), rng.chance(50), rng.below(64), obj_desc(rng)});
  }
  g.second_list = u32_list(rng, 6);
  for (std::uint32_t i = rng.range(2, 4); i > 0; --i) {
    g.eye_strips.push_back({rng.below(64), rng.below(64), obj_desc(rng), obj_desc(rng)});
  }
  for (auto& list : g.face_strip_lists) {
    for (std::uint32_t i = rng.range(1, 4); i > 0; --i)
      list.push_back({rng.below(64), obj_desc(rng)});
  }
  for (auto& list : g.gear_lists) {
    for (std::uint32_t i = rng.range(1, 5); i > 0; --i) {
      list.push_back(
          {rng.word(2, 3) + " " + rng.word(1, 2), rng.below(0x10000), rng.below(0x10000)});
    }
  }
  g.third_list = u32_list(rng, 4);
  return g;
}

}  // namespace

CharGen generate_char_gen(Rng& rng, std::uint32_t scale) {
  CharGen g;
  g.id = CharGen::FILE_ID;
  // 4 × scale starter areas, each with one to four locations.
  for (std::uint32_t i = 0, n = 4 * scale; i < n; ++i) {
    StarterArea area;
    area.name = rng.word(2, 3) + (rng.chance(30) ? " Hollow" : " Reach");
    for (std::uint32_t j = rng.range(1, 4); j > 0; --j) {
      Frame f{{rng.unit() * 192, rng.unit() * 192, rng.unit() * 40}, {1, 0, 0, rng.unit()}};
      area.locations.push_back({rng.range(0x10000000, 0x7FFFFFFF), f});
    }
    g.starter_areas.push_back(std::move(area));
  }
  for (std::uint32_t i = 1, n = 3 * scale; i <= n; ++i) {
    HeritageGroup h;
    h.name =
        rng.word(2, 3) + (rng.chance(20) ? "\xC3\xA9" : "");  // some names carry an accented letter
    for (auto& v : h.values) v = rng.below(100);
    h.first_list = u32_list(rng, 5);
    h.second_list = u32_list(rng, 5);
    for (std::uint32_t j = rng.below(4); j > 0; --j)
      h.triples.push_back({rng.below(50), rng.below(50), rng.below(50)});
    for (std::uint32_t j = rng.range(1, 3); j > 0; --j) {
      CharacterTemplate t;
      t.name = rng.word(2, 3);
      for (auto& v : t.values) v = rng.below(200);
      t.first_list = u32_list(rng, 4);
      t.second_list = u32_list(rng, 4);
      h.templates.push_back(std::move(t));
    }
    // Each heritage group has genders 1 and 2; the groups are keyed 1 to 3 × scale.
    h.genders.emplace(1, gender(rng, "Male"));
    h.genders.emplace(2, gender(rng, "Female"));
    g.heritage_groups.emplace(i, std::move(h));
  }
  return g;
}

SpellTable generate_spell_table(Rng& rng, std::uint32_t spells, std::uint32_t sets) {
  static constexpr std::array<std::uint32_t, 6> kTypes = {1, 12, 7, 2, 5, 13};
  SpellTable t;
  t.id = SpellTable::FILE_ID;
  for (std::uint32_t i = 1; i <= spells; ++i) {
    SpellBase s;
    s.name = rng.word(1, 3) + (rng.chance(50) ? " " + rng.word(1, 2) : "");
    s.description = "Calls upon " + rng.word(2, 3) + " to " + rng.word(1, 2) + " the target.";
    s.school = rng.range(1, 5);
    s.icon_id = 0x06000000 + rng.below(0x10000);
    s.category = rng.below(700);
    s.bitfield = static_cast<std::uint32_t>(rng.next());
    s.base_mana = rng.range(5, 400);
    s.base_range_constant = static_cast<float>(rng.range(1, 60));
    s.base_range_mod = rng.unit();
    s.power = rng.below(400);
    s.spell_economy_mod = rng.unit();
    s.formula_version = 1;
    s.component_loss = rng.unit() / 4;
    s.meta_spell_type = kTypes[rng.below(kTypes.size())];
    s.meta_spell_id = i;
    // The extras follow the type: types 1 and 12 take an Enchantment, type 7 a PortalSummon, the
    // others none.
    if (s.meta_spell_type == 1 || s.meta_spell_type == 12) {
      s.extras.value = SpellExtras::Enchantment{rng.range(30, 3600) * 1.0, rng.unit(), rng.unit()};
    } else if (s.meta_spell_type == 7) {
      s.extras.value = SpellExtras::PortalSummon{rng.range(60, 600) * 1.0};
    }
    s.raw_components.resize(8);
    for (auto& c : s.raw_components) c = rng.below(200);
    s.caster_effect = rng.below(100);
    s.target_effect = rng.below(100);
    s.fizzle_effect = rng.below(100);
    s.recovery_interval = rng.unit() * 10.0;
    s.recovery_amount = rng.unit();
    s.display_order = i;
    s.non_component_target_type = rng.below(0x10000);
    s.mana_mod = rng.below(10);
    t.spells.emplace(i, std::move(s));
  }
  for (std::uint32_t i = 1; i <= sets; ++i) {
    SpellSet set;
    for (std::uint32_t tier = 1, n = rng.range(1, 5); tier <= n; ++tier) {
      SpellSetTiers tiers;
      for (std::uint32_t k = rng.range(1, 6); k > 0; --k)
        tiers.spells.push_back(rng.range(1, spells ? spells : 1));
      // The count is set to match the list, which the encoder writes from the list's size.
      tiers.spell_count = static_cast<std::int32_t>(tiers.spells.size());
      // Tier keys are 5, 10, 15 and so on.
      set.tiers.emplace(tier * 5, std::move(tiers));
    }
    t.spell_sets.emplace(i, std::move(set));
  }
  return t;
}

ChatPoseTable generate_chat_pose_table(Rng& rng, std::uint32_t poses) {
  ChatPoseTable t;
  t.id = ChatPoseTable::FILE_ID;
  for (std::uint32_t i = 0; i < poses; ++i) {
    // The index makes every pose unique, so no emplace below is skipped as a duplicate.
    std::string pose = rng.word(1, 2) + std::to_string(i);
    std::string verb = pose;
    // The word begins with a capital letter, so this makes its first letter lowercase.
    verb[0] = static_cast<char>(verb[0] - 'A' + 'a');
    // "*verb*" and, half the time, the bare verb both map to the same pose.
    t.chat_pose_hash.emplace("*" + verb + "*", pose);
    if (rng.chance(50)) t.chat_pose_hash.emplace(verb, pose);  // several tokens share one pose
    if (rng.chance(90))
      t.chat_emote_hash.emplace(pose, ChatEmoteData{"You " + verb + ".", verb + "s."});
  }
  return t;
}

MotionKinematics generate_motion_kinematics(Rng& rng, std::uint32_t tables) {
  MotionKinematics mk = MotionKinematics::create();
  for (std::uint32_t i = rng.below(6); i > 0; --i)
    mk.setup_defaults[rng.below(64)] = rng.below(1000);
  auto vector = [&] { return Vector3{rng.unit() * 4 - 2, rng.unit() * 4 - 2, rng.unit()}; };
  for (std::uint32_t i = 0; i < tables; ++i) {
    const auto id = static_cast<std::uint32_t>(rng.next());
    // A table id drawn twice reuses its table through operator[] instead of adding a second one.
    MotionKinematicsTable& t = mk.tables[id];
    t.table_id = id;
    t.parameter = rng.below(16);
    for (std::uint32_t j = rng.below(5); j > 0; --j) {
      // Cycle keys may repeat, so a table can end up with fewer cycles than were drawn; either
      // vector may be left unset.
      KinematicsCycle& cycle = t.cycles[rng.below(0x100)];
      if (rng.chance(70)) cycle.first_vector = vector();
      if (rng.chance(40)) cycle.second_vector = vector();
    }
  }
  return mk;
}

DatResult<SampleSummary> write_sample_archive(const std::filesystem::path& path, std::uint64_t seed,
                                              std::uint32_t scale,
                                              std::span<const std::uint32_t> omit) {
  Rng rng(seed);
  // A scale of 0 is raised to 1.
  scale = std::max<std::uint32_t>(scale, 1);
  struct Record {
    std::string_view namespace_;
    std::uint32_t id;
    std::uint32_t type_id;
    Bytes bytes;
  };
  std::vector<Record> records;
  // Every decodable record at the key the repository reads it from.
  auto add = [&]<class T>(const T& record, std::uint32_t type_id) -> DatResult<void> {
    auto bytes = encode(record);
    if (!bytes) return std::unexpected(DatError(std::move(bytes).error()));
    records.push_back(
        {content::record_entry<T>.namespace_, T::FILE_ID, type_id, std::move(*bytes)});
    return {};
  };
  auto add_portal = [&](const auto& record) {
    // Portal records take their type id from their own id.
    return add(record, DatFileType::from_id(record.id));
  };
  MV_TRY_VOID(add_portal(generate_char_gen(rng, scale)));
  MV_TRY_VOID(add_portal(generate_spell_table(rng, 300 * scale, 12 * scale)));
  MV_TRY_VOID(add_portal(generate_chat_pose_table(rng, 40 * scale)));
  // Two further portal records the fixtures copy but the library does not decode.
  for (std::uint32_t id : {0x0E000004u, 0x0E000018u}) {
    Bytes blob(256 * scale + rng.below(256));
    // Half of the blobs hold only values below 4, the rest any byte value.
    for (auto& b : blob) b = static_cast<std::uint8_t>(rng.below(rng.chance(50) ? 4 : 256));
    records.push_back(
        {content::EOR_PORTAL_NAMESPACE, id, DatFileType::from_id(id), std::move(blob)});
  }
  // Drawn last, so that the records above stay what earlier samples held.
  MV_TRY_VOID(add(generate_motion_kinematics(rng, 3 * scale), MotionKinematics::TYPE_ID));
  MvaWriter writer;
  SampleSummary summary;
  for (auto& [namespace_, id, type_id, bytes] : records) {
    // Omitting happens only here, after every draw was made, so leaving out one id changes no
    // other record's bytes.
    if (std::ranges::find(omit, id) != omit.end()) continue;
    summary.entries++;
    // The summary counts only the entries that are written.
    summary.payload_bytes += bytes.size();
    MV_TRY_VOID(writer.add(namespace_, id, type_id, std::move(bytes)));
  }
  // The writer is consumed, and path is only replaced once the whole archive is complete.
  MV_TRY_VOID(std::move(writer).write_replacing(path));
  return summary;
}

}  // namespace marrowvale::forge
