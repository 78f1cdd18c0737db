#include "json.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace mva {

namespace dat = marrowvale::dat;

namespace {

Json num(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return v;
}

Json j(std::uint32_t v) {
  return v;
}
Json j(const std::string& v) {
  return v;
}
Json j(const marrowvale::common::Vector3& v) {
  return Json{{"x", num(v.x)}, {"y", num(v.y)}, {"z", num(v.z)}};
}
Json j(const marrowvale::common::Quaternion& q) {
  return Json{{"w", num(q.w)}, {"x", num(q.x)}, {"y", num(q.y)}, {"z", num(q.z)}};
}
Json j(const dat::Frame& f) {
  return Json{{"origin", j(f.origin)}, {"orientation", j(f.orientation)}};
}

template <class T>
Json j(const std::optional<T>& v) {
  return v ? j(*v) : Json(nullptr);
}
template <class T>
Json j(const std::vector<T>& v);
template <class T, std::size_t N>
Json j(const std::array<T, N>& v);
template <class K, class V>
Json j(const std::unordered_map<K, V>& m);

Json j(const dat::IdRange& r) {
  return Json{{"id", r.id}, {"offset", r.offset}, {"length", r.length}};
}
Json j(const dat::IndexedIdPair& p) {
  return Json{{"index", p.index}, {"first_id", p.first_id}, {"second_id", p.second_id}};
}
Json j(const dat::IndexedId& i) {
  return Json{{"index", i.index}, {"id", i.id}};
}
Json j(const dat::ObjDesc& d) {
  return Json{{"base_id", j(d.base_id)},
              {"id_ranges", j(d.id_ranges)},
              {"id_pairs", j(d.id_pairs)},
              {"indexed_ids", j(d.indexed_ids)}};
}
Json j(const dat::HairStyle& h) {
  return Json{{"first_value", h.first_value},
              {"flag", h.flag},
              {"second_value", h.second_value},
              {"obj_desc", j(h.obj_desc)}};
}
Json j(const dat::EyeStrip& e) {
  return Json{{"first_value", e.first_value},
              {"second_value", e.second_value},
              {"first_obj_desc", j(e.first_obj_desc)},
              {"second_obj_desc", j(e.second_obj_desc)}};
}
Json j(const dat::FaceStrip& f) {
  return Json{{"value", f.value}, {"obj_desc", j(f.obj_desc)}};
}
Json j(const dat::Gear& g) {
  return Json{{"name", g.name}, {"first_value", g.first_value}, {"second_value", g.second_value}};
}
Json j(const dat::StarterLocation& l) {
  return Json{{"location_id", l.location_id}, {"frame", j(l.frame)}};
}
Json j(const dat::StarterArea& a) {
  return Json{{"name", a.name}, {"locations", j(a.locations)}};
}
Json j(const dat::CharacterTemplate& t) {
  return Json{{"name", t.name},
              {"values", j(t.values)},
              {"first_list", j(t.first_list)},
              {"second_list", j(t.second_list)}};
}
Json j(const dat::CharacterGenGender& g) {
  return Json{{"name", g.name},
              {"values", j(g.values)},
              {"obj_desc", j(g.obj_desc)},
              {"first_list", j(g.first_list)},
              {"hair_styles", j(g.hair_styles)},
              {"second_list", j(g.second_list)},
              {"eye_strips", j(g.eye_strips)},
              {"face_strip_lists", j(g.face_strip_lists)},
              {"gear_lists", j(g.gear_lists)},
              {"third_list", j(g.third_list)}};
}
Json j(const dat::HeritageGroup& h) {
  return Json{{"name", h.name},
              {"values", j(h.values)},
              {"first_list", j(h.first_list)},
              {"second_list", j(h.second_list)},
              {"triples", j(h.triples)},
              {"templates", j(h.templates)},
              {"genders", j(h.genders)}};
}
Json j(const dat::SpellExtras& e) {
  if (auto* en = std::get_if<dat::SpellExtras::Enchantment>(&e.value)) {
    return Json{{"Enchantment", Json{{"duration", num(en->duration)},
                                     {"degrade_modifier", num(en->degrade_modifier)},
                                     {"degrade_limit", num(en->degrade_limit)}}}};
  }
  if (auto* p = std::get_if<dat::SpellExtras::PortalSummon>(&e.value)) {
    return Json{{"PortalSummon", Json{{"portal_lifetime", num(p->portal_lifetime)}}}};
  }
  return "None";
}
Json j(const dat::SpellBase& s) {
  return Json{{"name", s.name},
              {"description", s.description},
              {"school", s.school},
              {"icon_id", s.icon_id},
              {"category", s.category},
              {"bitfield", s.bitfield},
              {"base_mana", s.base_mana},
              {"base_range_constant", num(s.base_range_constant)},
              {"base_range_mod", num(s.base_range_mod)},
              {"power", s.power},
              {"spell_economy_mod", num(s.spell_economy_mod)},
              {"formula_version", s.formula_version},
              {"component_loss", num(s.component_loss)},
              {"meta_spell_type", s.meta_spell_type},
              {"meta_spell_id", s.meta_spell_id},
              {"extras", j(s.extras)},
              {"raw_components", j(s.raw_components)},
              {"caster_effect", s.caster_effect},
              {"target_effect", s.target_effect},
              {"fizzle_effect", s.fizzle_effect},
              {"recovery_interval", num(s.recovery_interval)},
              {"recovery_amount", num(s.recovery_amount)},
              {"display_order", s.display_order},
              {"non_component_target_type", s.non_component_target_type},
              {"mana_mod", s.mana_mod}};
}
Json j(const dat::SpellSetTiers& t) {
  return Json{{"spell_count", t.spell_count}, {"spells", j(t.spells)}};
}
Json j(const dat::SpellSet& s) {
  return Json{{"tiers", j(s.tiers)}};
}
Json j(const dat::ChatEmoteData& d) {
  return Json{{"my_emote", d.my_emote}, {"other_emote", d.other_emote}};
}
Json j(const dat::KinematicsCycle& c) {
  return Json{{"first_vector", j(c.first_vector)}, {"second_vector", j(c.second_vector)}};
}
Json j(const dat::MotionKinematicsTable& t) {
  return Json{{"table_id", t.table_id}, {"parameter", t.parameter}, {"cycles", j(t.cycles)}};
}

template <class T>
Json j(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& e : v) out.push_back(j(e));
  return out;
}
template <class T, std::size_t N>
Json j(const std::array<T, N>& v) {
  Json out = Json::array();
  for (const auto& e : v) out.push_back(j(e));
  return out;
}
template <class K, class V>
Json j(const std::unordered_map<K, V>& m) {
  std::vector<const std::pair<const K, V>*> entries;
  for (const auto& e : m) entries.push_back(&e);
  std::ranges::sort(entries, [](auto* a, auto* b) { return a->first < b->first; });
  Json out = Json::object();
  for (const auto* e : entries) {
    if constexpr (std::is_same_v<K, std::string>) {
      out[e->first] = j(e->second);
    } else {
      out[std::to_string(e->first)] = j(e->second);
    }
  }
  return out;
}

}  // namespace

Json to_json(const dat::CharGen& v) {
  return Json{{"id", v.id},
              {"starter_areas", j(v.starter_areas)},
              {"heritage_groups", j(v.heritage_groups)}};
}
Json to_json(const dat::SpellTable& v) {
  return Json{{"id", v.id}, {"spells", j(v.spells)}, {"spell_sets", j(v.spell_sets)}};
}
Json to_json(const dat::ChatPoseTable& v) {
  return Json{{"id", v.id},
              {"chat_pose_hash", j(v.chat_pose_hash)},
              {"chat_emote_hash", j(v.chat_emote_hash)}};
}
Json to_json(const dat::MotionKinematics& v) {
  return Json{{"id", v.id},
              {"version", v.version},
              {"setup_defaults", j(v.setup_defaults)},
              {"tables", j(v.tables)}};
}

}  // namespace mva
