#pragma once
// Checks that keep `mva unpack` inside its target directory.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mva {

/// The components of a namespace label used as a relative directory path, or
/// the reason it cannot be one: absolute, "." or "..", empty components,
/// backslashes, NUL bytes or other control characters.
struct LabelPath {
  std::vector<std::string> components;
  std::string error;  ///< empty when the label is usable
};
LabelPath label_components(std::string_view label);

}  // namespace mva
