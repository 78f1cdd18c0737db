#include "json.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>
#include <vector>

namespace mva {

namespace dat = marrowvale::dat;

namespace {

// Writes in the layout of nlohmann's dump(2) as it goes, so memory stays at
// the nesting depth whatever the size of the record; scalars and keys are
// still formatted by the library.
class Writer {
 public:
  explicit Writer(std::FILE* out) : out_(out) {}
  void scalar(const Json& v) { put(v.dump()); }
  void begin(char open) {
    put(std::string_view(&open, 1));
    first_.push_back(true);
  }
  void key(std::string_view k) {
    item();
    put(Json(k).dump());
    put(": ");
  }
  void item() {
    if (!first_.back()) put(",");
    first_.back() = false;
    put("\n");
    indent();
  }
  void end(char close) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) {
      put("\n");
      indent();
    }
    put(std::string_view(&close, 1));
  }

 private:
  void indent() {
    for (std::size_t i = 0; i < first_.size(); ++i) put("  ");
  }
  void put(std::string_view s) { std::fwrite(s.data(), 1, s.size(), out_); }
  std::FILE* out_;
  std::vector<bool> first_;  // per open level: nothing written in it yet
};

// A value to write; it refers to the record, which outlives the writing.
using Value = std::function<void(Writer&)>;

Value leaf(Json v) {
  return [v = std::move(v)](Writer& w) { w.scalar(v); };
}
Value obj(std::vector<std::pair<std::string_view, Value>> fields) {
  return [fields = std::move(fields)](Writer& w) {
    w.begin('{');
    for (const auto& [k, v] : fields) {
      w.key(k);
      v(w);
    }
    w.end('}');
  };
}

Value num(double v) {
  if (std::isnan(v)) return leaf("NaN");
  if (std::isinf(v)) return leaf(v > 0 ? "inf" : "-inf");
  return leaf(v);
}
Value j(std::uint32_t v) {
  return leaf(v);
}
Value j(std::int32_t v) {
  return leaf(v);
}
Value j(std::uint8_t v) {
  return leaf(v);
}
Value j(bool v) {
  return leaf(v);
}
Value j(const std::string& v) {
  return [&v](Writer& w) { w.scalar(Json(v)); };
}
Value j(const marrowvale::common::Vector3& v) {
  return obj({{"x", num(v.x)}, {"y", num(v.y)}, {"z", num(v.z)}});
}
Value j(const marrowvale::common::Quaternion& q) {
  return obj({{"w", num(q.w)}, {"x", num(q.x)}, {"y", num(q.y)}, {"z", num(q.z)}});
}
Value j(const dat::Frame& f) {
  return obj({{"origin", j(f.origin)}, {"orientation", j(f.orientation)}});
}

template <class T>
Value j(const std::optional<T>& v) {
  return v ? j(*v) : leaf(nullptr);
}
template <class T>
Value j(const std::vector<T>& v);
template <class T, std::size_t N>
Value j(const std::array<T, N>& v);
template <class K, class V>
Value j(const std::unordered_map<K, V>& m);

Value j(const dat::IdRange& r) {
  return obj({{"id", j(r.id)}, {"offset", j(r.offset)}, {"length", j(r.length)}});
}
Value j(const dat::IndexedIdPair& p) {
  return obj({{"index", j(p.index)}, {"first_id", j(p.first_id)}, {"second_id", j(p.second_id)}});
}
Value j(const dat::IndexedId& i) {
  return obj({{"index", j(i.index)}, {"id", j(i.id)}});
}
Value j(const dat::ObjDesc& d) {
  return obj({{"base_id", j(d.base_id)},
              {"id_ranges", j(d.id_ranges)},
              {"id_pairs", j(d.id_pairs)},
              {"indexed_ids", j(d.indexed_ids)}});
}
Value j(const dat::HairStyle& h) {
  return obj({{"first_value", j(h.first_value)},
              {"flag", j(h.flag)},
              {"second_value", j(h.second_value)},
              {"obj_desc", j(h.obj_desc)}});
}
Value j(const dat::EyeStrip& e) {
  return obj({{"first_value", j(e.first_value)},
              {"second_value", j(e.second_value)},
              {"first_obj_desc", j(e.first_obj_desc)},
              {"second_obj_desc", j(e.second_obj_desc)}});
}
Value j(const dat::FaceStrip& f) {
  return obj({{"value", j(f.value)}, {"obj_desc", j(f.obj_desc)}});
}
Value j(const dat::Gear& g) {
  return obj({{"name", j(g.name)},
              {"first_value", j(g.first_value)},
              {"second_value", j(g.second_value)}});
}
Value j(const dat::StarterLocation& l) {
  return obj({{"location_id", j(l.location_id)}, {"frame", j(l.frame)}});
}
Value j(const dat::StarterArea& a) {
  return obj({{"name", j(a.name)}, {"locations", j(a.locations)}});
}
Value j(const dat::CharacterTemplate& t) {
  return obj({{"name", j(t.name)},
              {"values", j(t.values)},
              {"first_list", j(t.first_list)},
              {"second_list", j(t.second_list)}});
}
Value j(const dat::CharacterGenGender& g) {
  return obj({{"name", j(g.name)},
              {"values", j(g.values)},
              {"obj_desc", j(g.obj_desc)},
              {"first_list", j(g.first_list)},
              {"hair_styles", j(g.hair_styles)},
              {"second_list", j(g.second_list)},
              {"eye_strips", j(g.eye_strips)},
              {"face_strip_lists", j(g.face_strip_lists)},
              {"gear_lists", j(g.gear_lists)},
              {"third_list", j(g.third_list)}});
}
Value j(const dat::HeritageGroup& h) {
  return obj({{"name", j(h.name)},
              {"values", j(h.values)},
              {"first_list", j(h.first_list)},
              {"second_list", j(h.second_list)},
              {"triples", j(h.triples)},
              {"templates", j(h.templates)},
              {"genders", j(h.genders)}});
}
Value j(const dat::SpellExtras& e) {
  if (auto* en = std::get_if<dat::SpellExtras::Enchantment>(&e.value)) {
    return obj({{"Enchantment", obj({{"duration", num(en->duration)},
                                     {"degrade_modifier", num(en->degrade_modifier)},
                                     {"degrade_limit", num(en->degrade_limit)}})}});
  }
  if (auto* p = std::get_if<dat::SpellExtras::PortalSummon>(&e.value)) {
    return obj({{"PortalSummon", obj({{"portal_lifetime", num(p->portal_lifetime)}})}});
  }
  return leaf("None");
}
Value j(const dat::SpellBase& s) {
  return obj({{"name", j(s.name)},
              {"description", j(s.description)},
              {"school", j(s.school)},
              {"icon_id", j(s.icon_id)},
              {"category", j(s.category)},
              {"bitfield", j(s.bitfield)},
              {"base_mana", j(s.base_mana)},
              {"base_range_constant", num(s.base_range_constant)},
              {"base_range_mod", num(s.base_range_mod)},
              {"power", j(s.power)},
              {"spell_economy_mod", num(s.spell_economy_mod)},
              {"formula_version", j(s.formula_version)},
              {"component_loss", num(s.component_loss)},
              {"meta_spell_type", j(s.meta_spell_type)},
              {"meta_spell_id", j(s.meta_spell_id)},
              {"extras", j(s.extras)},
              {"raw_components", j(s.raw_components)},
              {"caster_effect", j(s.caster_effect)},
              {"target_effect", j(s.target_effect)},
              {"fizzle_effect", j(s.fizzle_effect)},
              {"recovery_interval", num(s.recovery_interval)},
              {"recovery_amount", num(s.recovery_amount)},
              {"display_order", j(s.display_order)},
              {"non_component_target_type", j(s.non_component_target_type)},
              {"mana_mod", j(s.mana_mod)}});
}
Value j(const dat::SpellSetTiers& t) {
  return obj({{"spell_count", j(t.spell_count)}, {"spells", j(t.spells)}});
}
Value j(const dat::SpellSet& s) {
  return obj({{"tiers", j(s.tiers)}});
}
Value j(const dat::ChatEmoteData& d) {
  return obj({{"my_emote", j(d.my_emote)}, {"other_emote", j(d.other_emote)}});
}
Value j(const dat::KinematicsCycle& c) {
  return obj({{"first_vector", j(c.first_vector)}, {"second_vector", j(c.second_vector)}});
}
Value j(const dat::MotionKinematicsTable& t) {
  return obj({{"table_id", j(t.table_id)}, {"parameter", j(t.parameter)}, {"cycles", j(t.cycles)}});
}

template <class Range>
Value array(const Range& v) {
  return [&v](Writer& w) {
    w.begin('[');
    for (const auto& e : v) {
      w.item();
      j(e)(w);
    }
    w.end(']');
  };
}
template <class T>
Value j(const std::vector<T>& v) {
  return array(v);
}
template <class T, std::size_t N>
Value j(const std::array<T, N>& v) {
  return array(v);
}
template <class K, class V>
Value j(const std::unordered_map<K, V>& m) {
  return [&m](Writer& w) {
    std::vector<const std::pair<const K, V>*> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.push_back(&e);
    std::ranges::sort(entries, [](auto* a, auto* b) { return a->first < b->first; });
    w.begin('{');
    for (const auto* e : entries) {
      if constexpr (std::is_same_v<K, std::string>) {
        w.key(e->first);
      } else {
        w.key(std::to_string(e->first));
      }
      j(e->second)(w);
    }
    w.end('}');
  };
}

void write(std::FILE* out, const Value& v) {
  Writer w(out);
  v(w);
  std::fputc('\n', out);
}

}  // namespace

void write_json(std::FILE* out, const dat::CharGen& v) {
  write(out, obj({{"id", j(v.id)},
                  {"starter_areas", j(v.starter_areas)},
                  {"heritage_groups", j(v.heritage_groups)}}));
}
void write_json(std::FILE* out, const dat::SpellTable& v) {
  write(out, obj({{"id", j(v.id)}, {"spells", j(v.spells)}, {"spell_sets", j(v.spell_sets)}}));
}
void write_json(std::FILE* out, const dat::ChatPoseTable& v) {
  write(out, obj({{"id", j(v.id)},
                  {"chat_pose_hash", j(v.chat_pose_hash)},
                  {"chat_emote_hash", j(v.chat_emote_hash)}}));
}
void write_json(std::FILE* out, const dat::MotionKinematics& v) {
  write(out, obj({{"id", j(v.id)},
                  {"version", j(v.version)},
                  {"setup_defaults", j(v.setup_defaults)},
                  {"tables", j(v.tables)}}));
}

}  // namespace mva
