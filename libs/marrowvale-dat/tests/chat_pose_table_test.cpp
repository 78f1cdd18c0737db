/*
 * Checks that ChatPoseTable decodes a 56-byte worked example into the expected maps and re-encodes
 * to the very same bytes. It then covers empty tables with trailing bytes, records cut short at
 * several points, and a pose key given twice. A failed read must report end of data, list the
 * fields it was inside (innermost first), and put the cursor back where the record began.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "marrowvale/dat/file_type/chat_pose_table.hpp"
#include "marrowvale/dat/utils.hpp"

using namespace marrowvale::dat;

namespace {

const Bytes kWorkedExample{0x07, 0x00, 0x00, 0x0E, 0x01, 0x00, 0x01, 0x00, 0x06, 0x00, 0x2A, 0x77,
                           0x61, 0x76, 0x65, 0x2A, 0x04, 0x00, 0x57, 0x61, 0x76, 0x65, 0x00, 0x00,
                           0x01, 0x00, 0x01, 0x00, 0x04, 0x00, 0x57, 0x61, 0x76, 0x65, 0x00, 0x00,
                           0x09, 0x00, 0x59, 0x6F, 0x75, 0x20, 0x77, 0x61, 0x76, 0x65, 0x2E, 0x00,
                           0x06, 0x00, 0x77, 0x61, 0x76, 0x65, 0x73, 0x2E};

// Keeps only the text of each context entry, in the order the error holds them, so a row can
// compare the whole chain at once.
std::vector<std::string> entries(const ReadError& e) {
  std::vector<std::string> out;
  for (const auto& c : e.context()) out.push_back(c.text);
  return out;
}

}  // namespace

TEST(ChatPoseTable, WorkedExample) {
  ASSERT_EQ(kWorkedExample.size(), 56u);
  ByteCursor c(kWorkedExample);
  auto t = ChatPoseTable::read(c);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, 0x0E000007u);
  EXPECT_EQ(t->chat_pose_hash,
            (marrowvale::common::FlatMap<std::string, std::string>{{"*wave*", "Wave"}}));
  EXPECT_EQ(t->chat_emote_hash.at("Wave"), (ChatEmoteData{"You wave.", "waves."}));
  // Encoding the decoded table must give back every byte of the example, so the round trip pins
  // the layout as well as the values.
  EXPECT_EQ(marrowvale::dat::encode(*t).value(), kWorkedExample);
}

TEST(ChatPoseTable, EmptyAndTrailingBytes) {
  // Twelve bytes make the record: the id and two empty table headers. The two 0xEE bytes after it
  // are left unread and must not make the read fail.
  Bytes empty{0x07, 0, 0, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0xEE};
  ByteCursor c(empty);
  auto t = ChatPoseTable::read(c);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->chat_pose_hash.empty() && t->chat_emote_hash.empty());
}

TEST(ChatPoseTable, FailuresCarryEntriesAndRestoreTheCursor) {
  Bytes missing_last(kWorkedExample.begin(), kWorkedExample.end() - 1);
  Bytes missing_pad = kWorkedExample;
  // Removing the byte at offset 47 shifts everything after it. The failure still lands in
  // 'other_emote', because that field is then one byte short.
  missing_pad.erase(missing_pad.begin() + 47);
  Bytes in_pose_hash(kWorkedExample.begin(), kWorkedExample.begin() + 18);
  Bytes in_emote_key(kWorkedExample.begin(), kWorkedExample.begin() + 30);
  struct Row {
    const char* what;
    Bytes bytes;
    std::vector<std::string> context;
  };
  const Row rows[] = {
      {"other_emote cut",
       missing_last,
       {"While parsing field 'other_emote' in ChatEmoteData",
        "While parsing field 'chat_emote_hash' in ChatPoseTable"}},
      {"padding missing",
       missing_pad,
       {"While parsing field 'other_emote' in ChatEmoteData",
        "While parsing field 'chat_emote_hash' in ChatPoseTable"}},
      {"three bytes", Bytes{7, 0, 0}, {"While parsing field 'id' in ChatPoseTable"}},
      {"pose value cut", in_pose_hash, {"While parsing field 'chat_pose_hash' in ChatPoseTable"}},
      {"emote key cut", in_emote_key, {"While parsing field 'chat_emote_hash' in ChatPoseTable"}},
  };
  for (const auto& row : rows) {
    // The four 0xAB bytes in front put the record at a nonzero start. That way the check at the
    // end proves the cursor goes back to 4 and not to 0.
    Bytes data(4 + row.bytes.size(), 0xAB);  // the record starts at 4
    std::ranges::copy(row.bytes, data.begin() + 4);
    ByteCursor c(data);
    c.set_position(4);
    auto t = ChatPoseTable::read(c);
    ASSERT_FALSE(t) << row.what;
    EXPECT_TRUE(t.error().is_end_of_data()) << row.what;
    EXPECT_EQ(entries(t.error()), row.context) << row.what;
    EXPECT_EQ(c.position(), 4u) << row.what;
  }
}

TEST(ChatPoseTable, RepeatedKeyKeepsTheLaterValue) {
  marrowvale::dat::OutputBuffer out;
  out.write_u32(7);
  out.write_u16(2);
  out.write_u16(0);
  for (const char* s : {"wave", "Wave", "wave", "Mystery"}) {
    // Both pairs use the key "wave". Each string is padded to a 4-byte boundary, as the reader
    // expects between fields.
    marrowvale::dat::write_pstring(out, s, 2);
    marrowvale::dat::pad4(out);
  }
  // A zero word closes the record with no emote entries, so only the pose map is in play.
  out.write_u32(0);
  ByteCursor c(out.bytes());
  auto t = ChatPoseTable::read(c);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->chat_pose_hash,
            (marrowvale::common::FlatMap<std::string, std::string>{{"wave", "Mystery"}}));
}
