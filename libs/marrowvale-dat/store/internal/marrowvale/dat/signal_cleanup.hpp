#pragma once
// The hook that an interrupt handler of a program built with the library calls
// so that no temporary file of an unfinished write outlives the process. Not
// installed: it serves this project's own programs.

namespace marrowvale::dat {

/// Removes the temporary file of every AtomicFile of this process that is not
/// committed yet. Async-signal-safe: for a SIGINT or SIGTERM handler, which
/// should then end the process.
void remove_temporary_files() noexcept;

}  // namespace marrowvale::dat
