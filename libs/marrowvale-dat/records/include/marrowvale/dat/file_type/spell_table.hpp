#pragma once
// The spell table ("eor/portal", 0x0E00000E): spells and spell sets. Decode-only.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "marrowvale/common/flat_map.hpp"
#include "marrowvale/common/record.hpp"
#include "marrowvale/dat/cursor.hpp"

namespace marrowvale::dat {

/// Per-kind extras of a spell, chosen by its meta_spell_type.
struct SpellExtras {
  struct Enchantment {  ///< meta_spell_type 1 or 12
    double duration = 0;
    float degrade_modifier = 0;
    float degrade_limit = 0;
    MV_RECORD(Enchantment);
    friend bool operator==(const Enchantment&, const Enchantment&) = default;
  };
  struct PortalSummon {  ///< meta_spell_type 7
    double portal_lifetime = 0;
    MV_RECORD(PortalSummon);
    friend bool operator==(const PortalSummon&, const PortalSummon&) = default;
  };
  struct None {  ///< any other type
    friend bool operator==(const None&, const None&) = default;
  };

  std::variant<Enchantment, PortalSummon, None> value = None{};

  /// Tries Enchantment, PortalSummon, None in order; a variant failure lists all three.
  [[nodiscard]] static ReadResult<SpellExtras> read(ByteCursor& cursor,
                                                    std::uint32_t meta_spell_type);
  /// Writes the alternative's fields (nothing for None).
  [[nodiscard]] common::WriteResult write(OutputBuffer& out) const;
  void visit(common::RecordVisitor& visitor) const;
  std::string debug() const;
  friend bool operator==(const SpellExtras&, const SpellExtras&) = default;
};

struct SpellBase {
  std::string name;
  std::string description;
  std::uint32_t school = 0;
  std::uint32_t icon_id = 0;
  std::uint32_t category = 0;
  std::uint32_t bitfield = 0;
  std::uint32_t base_mana = 0;
  float base_range_constant = 0;
  float base_range_mod = 0;
  std::uint32_t power = 0;
  float spell_economy_mod = 0;
  std::uint32_t formula_version = 0;
  float component_loss = 0;
  std::uint32_t meta_spell_type = 0;
  std::uint32_t meta_spell_id = 0;
  SpellExtras extras;
  std::vector<std::uint32_t> raw_components;  ///< always 8 values after a decode
  std::uint32_t caster_effect = 0;
  std::uint32_t target_effect = 0;
  std::uint32_t fizzle_effect = 0;
  double recovery_interval = 0;
  float recovery_amount = 0;
  std::uint32_t display_order = 0;
  std::uint32_t non_component_target_type = 0;
  std::uint32_t mana_mod = 0;

  MV_RECORD(SpellBase);
  friend bool operator==(const SpellBase&, const SpellBase&) = default;
};

struct SpellSetTiers {
  std::int32_t spell_count = 0;  ///< equals spells.size() after a decode
  std::vector<std::uint32_t> spells;

  MV_RECORD(SpellSetTiers);
  friend bool operator==(const SpellSetTiers&, const SpellSetTiers&) = default;
};

struct SpellSet {
  common::FlatMap<std::uint32_t, SpellSetTiers> tiers;

  MV_RECORD(SpellSet);
  friend bool operator==(const SpellSet&, const SpellSet&) = default;
};

struct SpellTable {
  static constexpr std::uint32_t FILE_ID = 0x0E00000E;

  std::uint32_t id = 0;
  common::FlatMap<std::uint32_t, SpellBase> spells;
  common::FlatMap<std::uint32_t, SpellSet> spell_sets;

  /// Decodes the table; on failure the cursor is back at the table's start.
  MV_RECORD(SpellTable);
  friend bool operator==(const SpellTable&, const SpellTable&) = default;
};

}  // namespace marrowvale::dat
