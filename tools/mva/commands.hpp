#pragma once
// Subcommands of the mva tool.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mva {

/// Adds every subcommand to `app`; each runs from its callback.
void register_commands(CLI::App& app);
/// The exit status of the subcommand that ran.
int last_status();

/// A file id in hex (0x prefix) or decimal.
std::optional<std::uint32_t> parse_file_id(std::string_view text);

/// Prints "mva: error: {message}" and one "  caused by: " line per cause; returns 1.
int report_error(const std::vector<std::string>& chain);

}  // namespace mva
