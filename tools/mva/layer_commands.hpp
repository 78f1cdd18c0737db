#pragma once
// `ls` of a directory: the merged view of a stack of archives (merge and
// diff, the other commands over a stack, are declared in commands.hpp).

#include "commands.hpp"
#include "marrowvale/dat/archive.hpp"

namespace mva {

/// Lists the merged view of the directory args.archive: every key once, with
/// the layer that wins it (and, with args.hidden, the entries it hides).
Status run_ls_merged(const LsArgs& args, const Context& cx);

/// Whether OLD's and NEW's winners of one key differ in what a reader answers:
/// type id, pruned flag or payload (`diff` and the explorer's diff view).
marrowvale::dat::DatResult<bool> entries_differ(const marrowvale::dat::MvaReader& old_reader,
                                                const marrowvale::dat::ResourceEntry& old_entry,
                                                const marrowvale::dat::MvaReader& new_reader,
                                                const marrowvale::dat::ResourceEntry& new_entry);

}  // namespace mva
