// mva: pack, inspect, verify and decode MVA archives.

#include "cli.hpp"
#include "commands.hpp"
#include "marrowvale/dat/platform.hpp"

int main(int argc, char** argv) {
  marrowvale::dat::platform::use_binary_standard_streams();
  auto invocation = mva::parse_command_line(argc, argv);
  if (!invocation) return invocation.error();
  return mva::execute(invocation->command, invocation->context);
}
