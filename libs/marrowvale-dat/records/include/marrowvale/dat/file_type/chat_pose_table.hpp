#pragma once
// The chat pose table ("eor/portal", 0x0E000007): emote tokens to poses, and
// poses to their emote texts. Decode-only.

#include <cstdint>
#include <string>

#include "marrowvale/common/flat_map.hpp"
#include "marrowvale/common/record.hpp"
#include "marrowvale/dat/cursor.hpp"

namespace marrowvale::dat {

/// The two texts of one pose.
struct ChatEmoteData {
  std::string my_emote;     ///< addressed to the performer ("You wave.")
  std::string other_emote;  ///< shown to others ("waves.")

  /// Reads both texts, each followed by 4-byte alignment.
  MV_RECORD(ChatEmoteData);
  friend bool operator==(const ChatEmoteData&, const ChatEmoteData&) = default;
};

struct ChatPoseTable {
  static constexpr std::uint32_t FILE_ID = 0x0E000007;

  std::uint32_t id = 0;
  common::FlatMap<std::string, std::string> chat_pose_hash;     ///< token to pose name
  common::FlatMap<std::string, ChatEmoteData> chat_emote_hash;  ///< pose name to texts

  /// Decodes the record; on failure the cursor is back at the record's start.
  MV_RECORD(ChatPoseTable);
  friend bool operator==(const ChatPoseTable&, const ChatPoseTable&) = default;
};

}  // namespace marrowvale::dat
