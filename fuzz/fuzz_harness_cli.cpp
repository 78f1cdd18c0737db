// The runner's command-line parser: any arguments give options or an error text.
#include <string>
#include <vector>

#include "options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Zero bytes end arguments, and the last piece is always added: "a\0b" gives {"prog","a","b"},
  // and empty input gives {"prog",""}.
  std::vector<std::string> owned{"prog"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      owned.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  owned.push_back(current);
  std::vector<std::string_view> args(owned.begin(), owned.end());
  // Only MARROWVALE_TEST_UNSTABLE is set, to "1".
  auto env = [](const char* name) -> const char* {
    return std::string_view(name) == "MARROWVALE_TEST_UNSTABLE" ? "1" : nullptr;
  };
  auto r = harness::detail::parse_options(args, env);
  // Every error must carry a non-empty text.
  if (!r && r.error().empty()) __builtin_trap();
  return 0;
}
