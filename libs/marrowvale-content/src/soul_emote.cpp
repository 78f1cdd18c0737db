/*
 * Builds the soul emote catalog by copying the chat pose table's token-to-pose and pose-to-texts
 * maps into byte-ordered maps, and resolves a token to views into them. A token whose pose has no
 * entry still resolves, with both texts absent.
 */
#include "marrowvale/content/soul_emote.hpp"

#include <algorithm>
#include <vector>

namespace marrowvale::content {

namespace {

// Builds an ordered map in one pass from a stably sorted run; a repeated key
// keeps the later value.
template <class V, class Src, class Make>
std::map<std::string, V, std::less<>> build_sorted(const Src& source, Make make) {
  // Sorting pointers avoids copying strings before the map is built. The stable sort keeps equal
  // keys in source order, so insert_or_assign leaves the later value. Each insert is hinted at the
  // end of the already-sorted map.
  std::vector<const typename Src::value_type*> run;
  run.reserve(source.size());
  for (const auto& e : source) run.push_back(&e);
  std::ranges::stable_sort(run, [](auto* a, auto* b) { return a->first < b->first; });
  std::map<std::string, V, std::less<>> out;
  for (const auto* e : run) out.insert_or_assign(out.end(), e->first, make(*e));
  return out;
}

}  // namespace

SoulEmoteCatalog SoulEmoteCatalog::from_chat_pose_table(const dat::ChatPoseTable& table) {
  SoulEmoteCatalog c;
  c.tokens_ = build_sorted<SoulEmoteToken>(table.chat_pose_hash, [](const auto& e) {
    return SoulEmoteToken{e.first, e.second};
  });
  c.poses_ = build_sorted<SoulEmotePose>(table.chat_emote_hash, [](const auto& e) {
    return SoulEmotePose{e.first, e.second.my_emote, e.second.other_emote};
  });
  return c;
}

std::optional<ResolvedSoulEmote> SoulEmoteCatalog::resolve(std::string_view token) const {
  auto t = tokens_.find(token);
  if (t == tokens_.end()) return std::nullopt;
  ResolvedSoulEmote r{t->second.token, t->second.pose, std::nullopt, std::nullopt};
  // The transparent std::less<> lets this lookup by string_view proceed without building a
  // temporary string.
  if (auto p = poses_.find(std::string_view(t->second.pose)); p != poses_.end()) {
    r.my_emote = p->second.my_emote;
    r.other_emote = p->second.other_emote;
  }
  return r;
}

}  // namespace marrowvale::content
