#pragma once
// `ls` of a directory: the merged view of a stack of archives (merge and
// diff, the other commands over a stack, are declared in commands.hpp).

#include "commands.hpp"

namespace mva {

/// Lists the merged view of the directory args.archive: every key once, with
/// the layer that wins it (and, with args.hidden, the entries it hides).
Status run_ls_merged(const LsArgs& args, const Context& cx);

}  // namespace mva
