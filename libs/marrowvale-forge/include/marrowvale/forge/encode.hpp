#pragma once
// Encoders for the decode-only DAT records, writing exactly the layouts the
// decoders read: alignment, nibble-swapped strings, shortest smart counts,
// short packed ids where the value fits. Maps are written in ascending key
// order so equal records encode to equal bytes.

#include <string_view>

#include "marrowvale/dat/cursor.hpp"
#include "marrowvale/dat/file_type/appearance.hpp"
#include "marrowvale/dat/file_type/char_gen.hpp"
#include "marrowvale/dat/file_type/chat_pose_table.hpp"
#include "marrowvale/dat/file_type/spell_table.hpp"

namespace marrowvale::forge {

using dat::Bytes;
using dat::OutputBuffer;

/// UTF-8 text to stored bytes: Windows-1252 where every character fits, else
/// a UTF-8 byte-order mark and the UTF-8 bytes.
Bytes encode_text(std::string_view utf8);

void write_pstring(OutputBuffer& out, std::string_view text, std::uint32_t length_size);
void write_dotnet_string(OutputBuffer& out, std::string_view text);
void write_obfuscated_string(OutputBuffer& out, std::string_view text);
void write_smart_count(OutputBuffer& out, std::uint32_t n);
void write_known_type_data_id(OutputBuffer& out, std::uint32_t id, std::uint32_t prefix);
/// Zero bytes up to the next multiple of four.
void pad4(OutputBuffer& out);

void write_obj_desc(OutputBuffer& out, const dat::ObjDesc& d);
Bytes encode_chat_pose_table(const dat::ChatPoseTable& table);
Bytes encode_spell_table(const dat::SpellTable& table);
Bytes encode_char_gen(const dat::CharGen& table);

}  // namespace marrowvale::forge
