#pragma once
// The decoded records as JSON: field names as in the library, maps as
// objects with keys in ascending order, non-finite floats as strings.

#include <nlohmann/json.hpp>

#include <cstdio>

#include "marrowvale/dat/file_type/char_gen.hpp"
#include "marrowvale/dat/file_type/chat_pose_table.hpp"
#include "marrowvale/dat/file_type/motion_kinematics.hpp"
#include "marrowvale/dat/file_type/spell_table.hpp"

namespace mva {

using Json = nlohmann::ordered_json;

/// Writes the record to `out` as it walks it, never holding the document.
void write_json(std::FILE* out, const marrowvale::dat::CharGen& v);
void write_json(std::FILE* out, const marrowvale::dat::SpellTable& v);
void write_json(std::FILE* out, const marrowvale::dat::ChatPoseTable& v);
void write_json(std::FILE* out, const marrowvale::dat::MotionKinematics& v);

}  // namespace mva
