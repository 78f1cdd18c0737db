#pragma once
// Runs one mva command in this process as the tool's main runs it.

#include "commands.hpp"

namespace test_support {

/// `run` over `args` through mva::execute (errors printed as the tool prints
/// them); the exit status.
template <class Args>
int run_command(mva::Status (*run)(const Args&, const mva::Context&), const Args& args,
                const mva::Context& cx = {}) {
  return mva::execute([&](const mva::Context& c) { return run(args, c); }, cx);
}

/// The same over `ops` instead of the system's file calls.
template <class Args>
int run_command(mva::Status (*run)(const Args&, const mva::Context&), const Args& args,
                marrowvale::dat::FileOps& ops) {
  mva::Context cx;
  cx.ops = &ops;
  return run_command(run, args, cx);
}

}  // namespace test_support
