#pragma once
// The fault sweep over a writer that replaces its target, in the style of
// SQLite's I/O-error tests: fail the 1st, 2nd, 3rd ... write, sync, rename or
// close until a run completes.

#include <gtest/gtest.h>

#include <functional>

#include "faulty_file_ops.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "test_support.hpp"

namespace test_support {

/// Puts `old_archive` at `target` before each run of `write`, whose FileOps
/// fails at its Nth call (once, or from then on when `persistent`). Every
/// faulted run must report the I/O error and leave no temporary file beside
/// the target, and the old archive there unless the fault came after the
/// rename (then the new one); the run that completes leaves `new_archive`.
/// Returns the number of faulted runs.
inline int sweep_replacing(
    const fs::path& target, const Bytes& old_archive, const Bytes& new_archive, bool persistent,
    const std::function<marrowvale::dat::DatResult<void>(marrowvale::dat::FileOps&)>& write) {
  for (int nth = 1; nth < 1000; ++nth) {
    write_file(target, old_archive);
    FaultyFileOps ops(nth, persistent);
    auto r = write(ops);
    EXPECT_EQ(names_in(target.parent_path()), std::vector{target.filename().string()}) << nth;
    if (!ops.fired()) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_TRUE(read_file(target) == new_archive);
      return nth - 1;
    }
    if (r) {
      ADD_FAILURE() << "the fault at call " << nth << " was not reported";
      continue;
    }
    EXPECT_EQ(r.error().source_message(), "Input/output error (os error 5)") << nth;
    const Bytes& expected = ops.renames_before_fault() > 0 ? new_archive : old_archive;
    EXPECT_TRUE(read_file(target) == expected) << "fault at call " << nth;
  }
  ADD_FAILURE() << "the sweep never completed";
  return 0;
}

}  // namespace test_support
