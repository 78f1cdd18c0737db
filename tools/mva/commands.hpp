#pragma once
// Subcommands of the mva tool.

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace mva {

/// Adds every subcommand to `app`; each runs from its callback.
void register_commands(CLI::App& app);
/// The exit status of the subcommand that ran.
int last_status();

/// Prints "mva: error: {message}" and one "  caused by: " line per cause; returns 1.
int report_error(const std::vector<std::string>& chain);

}  // namespace mva
