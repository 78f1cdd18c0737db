#pragma once
// The records mva decodes: named on the command line (`decode dats spells`)
// or found from an entry's file id (`decode dats eor/portal 0E00000E`). The
// explorer serves the same documents. The content library's registry lists
// them; here are mva's messages about them.

#include <cstdint>
#include <string>
#include <string_view>

#include "marrowvale/content/records.hpp"

namespace mva {

using marrowvale::content::Record;
using marrowvale::content::record_kind_for;
using marrowvale::content::record_kind_named;
using marrowvale::content::RecordKind;
using marrowvale::content::write_record_json;

/// The kinds' names as a list for messages: "a, b, c or d".
std::string record_names();

/// "no decoder for eor/portal:0x0E000004 (file type 0x0000000E): ...", listing the ids that have
/// one.
std::string no_decoder_message(std::string_view ns, std::uint32_t id);

}  // namespace mva
