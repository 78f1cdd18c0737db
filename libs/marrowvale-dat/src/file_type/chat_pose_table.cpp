/*
 * Decodes a chat-pose table: an id, then two text-keyed maps, one mapping a text to a text and one
 * mapping a text to a pair of emote texts. Every text is a u16-length string padded to a 4-byte
 * boundary, and both maps share one reader that takes the value reader as a parameter.
 */
#include "marrowvale/dat/file_type/chat_pose_table.hpp"

#include <algorithm>

#include "marrowvale/common/debug.hpp"
#include "marrowvale/dat/utils.hpp"

namespace marrowvale::dat {

namespace {

// The padding is measured from the cursor's absolute position; for example, a 5-byte text read at
// position 0 ends at 7, and align4 moves the cursor to 8.
ReadResult<std::string> read_aligned_text(ByteCursor& c) {
  MV_TRY(auto s, read_pstring(c, 2));
  align4(c);
  return s;
}

// A u16 count and an unused u16, then `count` key/value pairs.
template <class V, class F>
ReadResult<std::unordered_map<std::string, V>> read_text_map(ByteCursor& c, F&& read_value) {
  MV_TRY(const std::uint16_t n, c.read_u16());
  MV_TRY(const std::uint16_t unused, c.read_u16());
  (void)unused;
  std::unordered_map<std::string, V> out;
  // Reserves no more entries than the remaining bytes could hold, so a large stored count cannot
  // force a large allocation; the full count is still attempted.
  out.reserve(std::min<std::uint64_t>(
      n, c.remaining() / 4));  // a text takes at least 2 bytes plus alignment
  for (std::uint16_t i = 0; i < n; ++i) {
    // Each entry is claimed against the cursor's memory accounting before its key and value are
    // read.
    MV_TRY_VOID((claim_map_entry<std::pair<const std::string, V>>(c)));
    MV_TRY(auto key, read_aligned_text(c));
    MV_TRY(auto value, read_value(c));
    // A repeated key keeps the later value.
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace

ReadResult<ChatEmoteData> ChatEmoteData::read(ByteCursor& c) {
  RecordScope scope(c, "ChatEmoteData");
  ChatEmoteData d;
  // Both emote texts are read back to back, each padded to 4 bytes.
  MV_FIELD(d.my_emote, scope, "my_emote", read_aligned_text(c));
  MV_FIELD(d.other_emote, scope, "other_emote", read_aligned_text(c));
  return d;
}

ReadResult<ChatPoseTable> ChatPoseTable::read(ByteCursor& c) {
  return guard_allocation(c, [&]() -> ReadResult<ChatPoseTable> {
    RecordScope scope(c, "ChatPoseTable");
    ChatPoseTable t;
    MV_FIELD(t.id, scope, "id", c.read_u32());
    MV_FIELD(t.chat_pose_hash, scope, "chat_pose_hash",
             read_text_map<std::string>(c, read_aligned_text));
    MV_FIELD(t.chat_emote_hash, scope, "chat_emote_hash",
             read_text_map<ChatEmoteData>(c, ChatEmoteData::read));
    return t;
  });
}

std::string ChatEmoteData::debug() const {
  return common::DebugStruct("ChatEmoteData")
      .field("my_emote", my_emote)
      .field("other_emote", other_emote)
      .finish();
}

std::string ChatPoseTable::debug() const {
  return common::DebugStruct("ChatPoseTable")
      .field("id", id)
      .field("chat_pose_hash", chat_pose_hash)
      .field("chat_emote_hash", chat_emote_hash)
      .finish();
}

}  // namespace marrowvale::dat
