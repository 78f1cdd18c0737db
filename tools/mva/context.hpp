#pragma once
// What every mva command runs in: its context (streams, limits, file calls),
// how it ends (a Status or a Failure with its exit status), and the one place
// that prints failures, execute().

#include <cstdio>
#include <expected>
#include <functional>
#include <string>

#include "marrowvale/content/error.hpp"
#include "marrowvale/content/mount.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/atomic_file.hpp"

namespace mva {

using marrowvale::content::Error;

/// Why a command stopped: its error, and the exit status that ends the
/// program (1, or 2 for a misuse only the command can see).
struct Failure {
  Error error;
  int status = 1;
};

/// What a command ends with: its exit status (0, or 1 when a check found
/// faults it has already listed), or why it stopped.
using Status = std::expected<int, Failure>;
/// A step of a command: its value, or why the command stops.
template <class T>
using Result = std::expected<T, Failure>;

/// How much a command says beside its result: -q drops notes, progress and
/// the summary lines of the commands that write; -v lists each entry handled.
enum class Verbosity { quiet, normal, verbose };

/// What every command gets beside its own arguments.
struct Context {
  /// Bounds every archive a command opens (--max-payload, --verify-checksums).
  marrowvale::dat::ReadOptions limits;
  /// The command's report.
  std::FILE* out = stdout;
  /// Notes (skipped files) and progress.
  std::FILE* err = stderr;
  /// The file calls of the commands that write.
  marrowvale::dat::FileOps* ops = &marrowvale::dat::system_file_ops();
  Verbosity verbosity = Verbosity::normal;

  bool quiet() const { return verbosity == Verbosity::quiet; }
  bool verbose() const { return verbosity == Verbosity::verbose; }

  /// How commands open archives and directories: positional reads under
  /// `limits`, and http(s) URLs through the HTTP library.
  marrowvale::content::MountOptions mount_options() const;
};

/// A command bound to its parsed arguments.
using Command = std::function<Status(const Context&)>;

/// Runs `command`; a failure is printed to cx.err as "mva: error: " and the
/// cause chain (common::render_error_chain), after cx.out is flushed, as is
/// output lost to a full disk or a closed pipe. Returns the exit status.
int execute(const Command& command, const Context& cx);

/// Prints `error` as execute() does, for a command that goes on after it.
void print_error(const Error& error, const Context& cx);

/// A failure with this message and no cause.
inline std::unexpected<Failure> fail(std::string message) {
  return std::unexpected(Failure{Error(std::move(message))});
}
/// A library error as a failure, its causes kept.
inline std::unexpected<Failure> fail(marrowvale::dat::DatError error) {
  return std::unexpected(Failure{Error(std::move(error))});
}
inline std::unexpected<Failure> fail(Error error) {
  return std::unexpected(Failure{std::move(error)});
}
/// A step's failure, passed on.
inline std::unexpected<Failure> fail(Failure failure) {
  return std::unexpected(std::move(failure));
}
/// A misuse of the command line that only the command can see: status 2.
inline std::unexpected<Failure> usage_error(std::string message) {
  return std::unexpected(Failure{Error(std::move(message)), 2});
}

}  // namespace mva
