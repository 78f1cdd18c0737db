/*
 * Turns a namespace label into the directory components that `mva unpack` joins under its target,
 * or into the reason the label cannot serve as one. A label is usable only when error is empty; on
 * any failure the components are left empty.
 */
#include "paths.hpp"

#include <algorithm>

namespace mva {

LabelPath label_components(std::string_view label) {
  LabelPath out;
  if (label.empty()) {
    out.error = "the label is empty";
    return out;
  }
  if (label.front() == '/') {
    out.error = "the label is an absolute path";
    return out;
  }
  if (label.find('\\') != std::string_view::npos) {
    out.error = "the label contains a backslash";
    return out;
  }
  if (label.find('\0') != std::string_view::npos) {
    out.error = "the label contains a NUL byte";
    return out;
  }
  // A tab or a line break would also break the lines of the manifest.
  if (std::ranges::any_of(label, [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    out.error = "the label contains a control character";
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    // Each part runs from start to the next slash or the end. For "eor/portal" that gives "eor",
    // then "portal". A leading, doubled or trailing slash yields an empty part and fails.
    const std::size_t slash = label.find('/', start);
    const std::string_view part =
        label.substr(start, slash == std::string_view::npos ? label.npos : slash - start);
    if (part.empty()) {
      out.error = "the label has an empty path component";
    } else if (part == "." || part == "..") {
      out.error = "the label has a '" + std::string(part) + "' path component";
    }
    if (!out.error.empty()) {
      // Parts accepted before the bad one are dropped. For "a/../b", "a" was already pushed, so a
      // caller never sees a partial path.
      out.components.clear();
      return out;
    }
    out.components.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace mva
