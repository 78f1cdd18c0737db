// The unpack label check: an accepted label always resolves under the root.
#include <cstdlib>
#include <filesystem>

#include "paths.hpp"

// The label is the raw input bytes, embedded NULs included.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view label(reinterpret_cast<const char*>(data), size);
  auto lp = mva::label_components(label);
  if (!lp.error.empty()) {
    // A rejected label must come with no components.
    if (!lp.components.empty()) std::abort();
    return 0;
  }
  std::filesystem::path p = "/root-dir";
  for (const auto& c : lp.components) {
    // Every component of an accepted label must be one plain name.
    if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos) std::abort();
    p /= c;
  }
  const auto normal = p.lexically_normal().string();
  // An accepted label with no components leaves "/root-dir", which fails this prefix test, so
  // acceptance requires at least one component.
  if (normal.rfind("/root-dir/", 0) != 0) std::abort();
  return 0;
}
