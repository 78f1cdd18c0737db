/*
 * Checks SoulEmoteCatalog built from a ChatPoseTable. The table's chat_pose_hash maps each token
 * to a pose name, and chat_emote_hash maps a pose to its two texts; resolve joins the two for a
 * token. Tokens are matched exactly, compared byte by byte, and kept in byte order. Results refer
 * to strings held by the catalog.
 */
#include <gtest/gtest.h>

#include "marrowvale/content/soul_emote.hpp"

using namespace marrowvale;
using content::SoulEmoteCatalog;

namespace {
// Builds a table with the chat pose table's id and the given token and pose maps.
dat::ChatPoseTable table(decltype(dat::ChatPoseTable::chat_pose_hash) tokens,
                         decltype(dat::ChatPoseTable::chat_emote_hash) poses) {
  dat::ChatPoseTable t;
  t.id = 0x0E000007;
  t.chat_pose_hash = std::move(tokens);
  t.chat_emote_hash = std::move(poses);
  return t;
}
}  // namespace

TEST(SoulEmoteCatalog, ResolvesExactlyAndCaseSensitively) {
  const auto c = SoulEmoteCatalog::from_chat_pose_table(
      table({{"wave", "Wave"}, {"*wave*", "Wave"}, {"mystery", "Mystery"}},
            {{"Wave", {"wave.", "waves."}}}));
  auto r = c.resolve("wave");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, "wave");
  EXPECT_EQ(r->pose, "Wave");
  EXPECT_EQ(r->my_emote, "wave.");
  EXPECT_EQ(r->other_emote, "waves.");
  // Several tokens share one pose.
  EXPECT_EQ(c.resolve("*wave*")->other_emote, "waves.");
  // Case changes, surrounding spaces, partial tokens and the empty string all miss.
  for (const char* miss : {"Wave", "WAVE", " wave", "wave ", "*wave", ""})
    EXPECT_FALSE(c.resolve(miss)) << miss;
  // A token whose pose has no texts still resolves.
  auto m = c.resolve("mystery");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pose, "Mystery");
  EXPECT_FALSE(m->my_emote);
  EXPECT_FALSE(m->other_emote);
  // An empty table resolves nothing.
  EXPECT_FALSE(SoulEmoteCatalog::from_chat_pose_table(table({}, {})).resolve("wave"));
}

TEST(SoulEmoteCatalog, KeysInByteOrderAndViewsIntoTheCatalog) {
  const auto c = SoulEmoteCatalog::from_chat_pose_table(table(
      {{"b", "P"}, {"a", "P"}, {"ab", "P"}, {"\xC3\xA9", "P"}, {"B", "P"}}, {{"P", {"m", "o"}}}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.tokens()) keys.push_back(k);
  // Byte order puts "B" (0x42) before the lower-case letters, and the two-byte UTF-8 "é" sorts
  // last.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));
  auto r = c.resolve("ab");
  EXPECT_EQ(r->token.data(), c.tokens().at("ab").token.data());  // a view, not a copy
}
