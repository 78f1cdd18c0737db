#include "marrowvale/dat/file_type/chat_pose_table.hpp"

#include "marrowvale/dat/utils.hpp"

namespace marrowvale::dat {

using common::Context;

namespace {

// Every text is a u16-length string followed by 4-byte alignment.
constexpr codec::Aligned<codec::PString> kText{{2}};

// A u16 count and an uninterpreted u16 (written as the count again), then
// text keys each followed by a value; a text takes at least 2 bytes plus
// alignment.
template <class Value>
constexpr codec::Map<codec::U16Count, codec::Aligned<codec::PString>, Value> text_map(Value v) {
  return {{true}, kText, v, 4};
}

}  // namespace

template <class IO, class S>
void ChatEmoteData::describe(IO& io, S& s) {
  io.field("my_emote", s.my_emote, kText);
  io.field("other_emote", s.other_emote, kText);
}
MV_DEFINE_RECORD(ChatEmoteData, Context::Entries)

template <class IO, class S>
void ChatPoseTable::describe(IO& io, S& s) {
  io.field("id", s.id);
  io.field("chat_pose_hash", s.chat_pose_hash, text_map(kText));
  io.field("chat_emote_hash", s.chat_emote_hash, text_map(codec::Plain{}));
}
MV_DEFINE_RECORD(ChatPoseTable, Context::Entries, true)

}  // namespace marrowvale::dat
