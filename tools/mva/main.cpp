// mva: pack, inspect, verify and decode MVA archives.

#include "cli.hpp"
#include "commands.hpp"

int main(int argc, char** argv) {
  auto invocation = mva::parse_command_line(argc, argv);
  if (!invocation) return invocation.error();
  return mva::execute(invocation->command, invocation->context);
}
