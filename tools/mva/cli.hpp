#pragma once
// The command line of the mva tool.

#include <expected>

#include "commands.hpp"

namespace mva {

/// A parsed command line: the chosen command bound to its arguments, and the
/// context the global options describe.
struct Invocation {
  Command command;
  Context context;
};

/// Parses argv. When there is nothing to run (--help, or a usage error, which
/// the parser has printed), the exit status instead: 0 or 2.
std::expected<Invocation, int> parse_command_line(int argc, const char* const* argv);

}  // namespace mva
