#pragma once
// merge and diff, and `ls` of a directory: the subcommands that see a stack
// of archives as one.

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace mva {

/// The command line of `mva merge`.
struct MergeArgs {
  std::string output;
  std::vector<std::string> sources;  // archives or directories, first on top
  bool force = false;
};

/// The command line of `mva diff`.
struct DiffArgs {
  std::string old_source, new_source, patch;
  bool json = false;
  bool force = false;
};

/// Writes one archive holding the winning entry of every key of the stack.
int run_merge(const MergeArgs& args);
/// Writes a patch that, stacked above OLD, answers every key of NEW as NEW does.
int run_diff(const DiffArgs& args);
/// Lists the merged view of a directory; `ns` empty means every namespace.
int run_ls_merged(const std::string& dir, const std::string& ns, bool json, bool hidden);

void register_layer_commands(CLI::App& app);  // merge diff

}  // namespace mva
