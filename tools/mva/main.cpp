// mva: pack, inspect, verify and decode MVA archives.

#include <string>
#include <vector>

#include "cli.hpp"
#include "commands.hpp"
#include "marrowvale/dat/platform.hpp"

int main(int argc, char** argv) {
  namespace platform = marrowvale::dat::platform;
  platform::use_binary_standard_streams();
  // UTF-8 from here on, whatever the system's code page.
  const std::vector<std::string> arguments = platform::utf8_arguments(argc, argv);
  std::vector<const char*> args;
  args.reserve(arguments.size());
  for (const auto& a : arguments) args.push_back(a.c_str());
  auto invocation = mva::parse_command_line(static_cast<int>(args.size()), args.data());
  if (!invocation) return invocation.error();
  return mva::execute(invocation->command, invocation->context);
}
