// Check cases of the soul emote catalog.

#include <harness/case.hpp>
#include <harness/check.hpp>

#include "cases.hpp"
#include "marrowvale/content/soul_emote.hpp"

namespace marrowvale::content::cases {

namespace {
// Copies the views into owned strings so each check compares text, and an absent view stays
// absent.
std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(*v) : std::nullopt;
}
}  // namespace

HARNESS_UNIT_CASE(soul_emote, catalog_resolves_tokens_and_pose_text) {
  dat::ChatPoseTable table;
  table.id = 0x0E000007;
  // One token and one pose with both texts: resolving "wave" must return pose "Wave" and both
  // texts.
  table.chat_pose_hash.emplace("wave", "Wave");
  table.chat_emote_hash.emplace("Wave", dat::ChatEmoteData{"wave.", "waves."});
  const auto catalog = SoulEmoteCatalog::from_chat_pose_table(table);
  // Lookup is exact, so "wave" resolves here but "Wave" would not, being only a pose name.
  const auto resolved = harness::expect(catalog.resolve("wave"), "token should resolve");
  harness::check_eq(resolved.pose, std::string_view("Wave"));
  harness::check_eq(owned(resolved.my_emote), std::optional<std::string>("wave."));
  harness::check_eq(owned(resolved.other_emote), std::optional<std::string>("waves."));
}

HARNESS_UNIT_CASE(soul_emote, catalog_preserves_known_token_without_pose_text) {
  dat::ChatPoseTable table;
  table.id = 0x0E000007;
  // This token's pose has no entry in the emote map, yet it must still resolve with its pose name,
  // and both texts must be absent rather than empty.
  table.chat_pose_hash.emplace("mystery", "Mystery");
  const auto catalog = SoulEmoteCatalog::from_chat_pose_table(table);
  const auto resolved =
      harness::expect(catalog.resolve("mystery"), "token should still resolve by pose");
  harness::check_eq(resolved.pose, std::string_view("Mystery"));
  harness::check_eq(owned(resolved.my_emote), std::optional<std::string>());
  harness::check_eq(owned(resolved.other_emote), std::optional<std::string>());
}

}  // namespace marrowvale::content::cases
