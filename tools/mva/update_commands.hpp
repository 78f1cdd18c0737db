#pragma once
// add, rm and compact: changing an archive where it is.

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "marrowvale/dat/atomic_file.hpp"

namespace mva {

/// The command line of `mva add`.
struct UpdateArgs {
  std::string archive;
  std::vector<std::string> sources;  // NS=DIR
  bool no_compress = false;
  bool pruned = false;
  bool checksum = false;
};

/// The command line of `mva rm`.
struct RmArgs {
  std::string archive, ns;
  std::vector<std::string> ids;
};

/// Adds or replaces the sources' files in place; the archive changes only when all are in.
int run_add(const UpdateArgs& args, marrowvale::dat::FileOps& ops);
/// Removes the keys in place; refuses, changing nothing, when one is missing.
int run_rm(const RmArgs& args, marrowvale::dat::FileOps& ops);
/// Rewrites ARCHIVE without its dead bytes, replacing it whole.
int run_compact(const std::string& archive, marrowvale::dat::FileOps& ops);

void register_update_commands(CLI::App& app);  // add rm compact

}  // namespace mva
