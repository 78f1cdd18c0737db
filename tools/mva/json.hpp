#pragma once
// The JSON that mva's reports print (ls --json, repo --json, diff --json):
// keys in the order they are set. Decoded records have their own streamed
// form in the data library (marrowvale/dat/record_json.hpp).

#include <nlohmann/json.hpp>

namespace mva {

using Json = nlohmann::ordered_json;

}  // namespace mva
