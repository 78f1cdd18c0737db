#pragma once
// The soul emote catalog: emote token to pose, pose to its emote texts.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "marrowvale/dat/file_type/chat_pose_table.hpp"

namespace marrowvale::content {

struct SoulEmoteToken {
  std::string token;
  std::string pose;
};

struct SoulEmotePose {
  std::string pose;
  std::string my_emote;
  std::string other_emote;
};

/// A resolution: views into the catalog, valid while it lives.
struct ResolvedSoulEmote {
  std::string_view token;
  std::string_view pose;
  std::optional<std::string_view> my_emote;     ///< absent when the pose has no texts
  std::optional<std::string_view> other_emote;  ///< present exactly when my_emote is
};

/// Immutable after construction; resolve() may be called from any number of threads.
class SoulEmoteCatalog {
 public:
  /// Copies every token and pose of `table`; cannot fail.
  static SoulEmoteCatalog from_chat_pose_table(const dat::ChatPoseTable& table);

  /// Exact, case-sensitive token lookup; allocates nothing.
  std::optional<ResolvedSoulEmote> resolve(std::string_view token) const;

  /// Keys in byte order.
  const std::map<std::string, SoulEmoteToken, std::less<>>& tokens() const { return tokens_; }
  const std::map<std::string, SoulEmotePose, std::less<>>& poses() const { return poses_; }

 private:
  std::map<std::string, SoulEmoteToken, std::less<>> tokens_;
  std::map<std::string, SoulEmotePose, std::less<>> poses_;
};

}  // namespace marrowvale::content
