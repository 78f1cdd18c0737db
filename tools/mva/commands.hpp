#pragma once
// The subcommands of the mva tool: each is a function from its parsed
// arguments to a Status, writing its report to the context's streams. The
// command line is parsed in cli.cpp; errors are printed in one place, execute().

#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "marrowvale/content/error.hpp"
#include "marrowvale/content/repository.hpp"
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
  marrowvale::dat::ReadLimits limits;
  /// The command's report.
  std::FILE* out = stdout;
  /// Notes (skipped files) and progress.
  std::FILE* err = stderr;
  /// The file calls of the commands that write.
  marrowvale::dat::FileOps* ops = &marrowvale::dat::system_file_ops();
  Verbosity verbosity = Verbosity::normal;

  bool quiet() const { return verbosity == Verbosity::quiet; }
  bool verbose() const { return verbosity == Verbosity::verbose; }

  /// How commands mount a directory: positional reads under `limits`.
  marrowvale::content::MountOptions mount_options() const {
    return {.memory_mapped = false, .limits = limits};
  }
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

/// A byte count with an optional binary suffix (K, KiB, M, MiB, G, GiB); nothing
/// for anything else, zero, or a count past 2^64 - 1.
std::optional<std::uint64_t> parse_size(std::string_view text);

/// A file id as mva prints it: 1 to 8 hex digits, "0x" optional.
std::optional<std::uint32_t> parse_file_id(std::string_view text);
/// parse_file_id(), or a usage error naming `text`.
Result<std::uint32_t> file_id_arg(std::string_view text);

/// A namespace label as the library checks it, or a usage error with the
/// library's text; commands check their labels before opening anything.
Result<marrowvale::dat::ResourceNamespace> namespace_arg(std::string_view label);

/// The file ids from `first` to `last`, both included.
struct IdRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool contains(std::uint32_t id) const { return first <= id && id <= last; }
};
/// "ID" or "FIRST-LAST", each as parse_file_id() reads it; a usage error otherwise.
Result<IdRange> id_range_arg(std::string_view text);

/// What "-" names where a command reads or writes a file.
inline constexpr std::string_view STDIO_NAME = "-";

/// Opens the archive at `path` (a local path, an http(s) URL, or "-": standard
/// input) for a command that reads it, with `limits`; a failure comes under a line naming the
/// archive. The one place where a command turns an archive argument into a reader.
Result<marrowvale::dat::MvaReader> open_archive(const std::string& path,
                                                const marrowvale::dat::ReadLimits& limits);
/// How messages name `path`: "standard input" for "-".
std::string shown_path(const std::string& path);

/// A size as people read it ("421 B", "34.8 KiB", powers of 1024, rounded up), or with
/// `exact` the number of bytes alone, as scripts want it.
std::string size_text(std::uint64_t bytes, bool exact);
/// The payload sizes of a set of entries, as info and ls total them.
struct SizeTotals {
  std::uint64_t entries = 0, size = 0, stored = 0;
  void add(std::uint64_t entry_size, std::uint64_t stored_size) {
    ++entries;
    size += entry_size;
    stored += stored_size;
  }
};
/// "61.5 KiB, stored 34.1 KiB (ratio 1.80)": payload bytes over stored bytes,
/// as compressors report it; "-" for the ratio of nothing stored.
std::string totals_text(const SizeTotals& totals, bool exact);

/// "1 entry", "2 entries": `n` and the noun that agrees with it.
std::string counted(std::uint64_t n, std::string_view singular, std::string_view plural);

/// The flags of an entry as `ls` shows them: "compressed", "pruned" and "checksum"
/// joined by commas, or "-".
std::string flags_text(std::uint8_t flags);

// ---- the commands ----

struct InfoArgs {
  std::string archive;
  bool bytes = false;  ///< sizes as exact byte counts
};
/// Validates an archive and prints its header and namespaces.
Status run_info(const InfoArgs& args, const Context& cx);

struct LsArgs {
  std::string archive;            ///< an archive, or a directory of archives
  std::optional<std::string> ns;  ///< only this namespace
  bool json = false;
  bool hidden = false;  ///< a directory: also the entries each winner hides
  bool bytes = false;   ///< sizes as exact byte counts
};
/// Lists the index records of an archive in index order, or the merged view of a directory.
Status run_ls(const LsArgs& args, const Context& cx);
/// The line that ends a listing in text: "total: 5 entries, 61.5 KiB, stored ...";
/// none in JSON or with -q.
void print_ls_total(const LsArgs& args, const SizeTotals& totals, const Context& cx);

struct GetArgs {
  std::string archive, ns;
  std::vector<std::string> ids;  ///< IDs or FIRST-LAST ranges
  std::string output;            ///< standard output when empty or "-"
  bool force = false;
};
/// Writes the selected payloads, decompressed, one after the other.
Status run_get(const GetArgs& args, const Context& cx);

/// "archive {archive} has no namespace '{ns}'".
Error no_namespace(const std::string& archive, std::string_view ns);
/// `e` under "cannot read the index of {archive}".
Error index_error(const std::string& archive, marrowvale::dat::DatError e);
/// The entries of namespace `ns` that `ranges` select (all when empty), in
/// the order of `ranges` and index order within each; a range that selects
/// nothing is an error.
Result<std::vector<marrowvale::dat::MvaEntry>> select_entries(const marrowvale::dat::MvaReader& r,
                                                              const std::string& archive,
                                                              std::string_view ns,
                                                              std::span<const IdRange> ranges);

struct VerifyArgs {
  std::vector<std::string> archives;
};
/// Reads and decompresses every entry of each archive; status 1 when any
/// entry is bad or an archive cannot be opened.
Status run_verify(const VerifyArgs& args, const Context& cx);

struct PackArgs {
  std::string output;
  std::vector<std::string> sources;  ///< NS=DIR
  bool no_compress = false;
  bool pruned = false;
  bool force = false;
  bool checksum = false;  ///< a CRC-24 of each payload
  unsigned jobs = 0;      ///< compressing threads; 0: one per available processor
};
/// Packs the sources into a new archive that replaces OUTPUT only when whole.
Status run_pack(const PackArgs& args, const Context& cx);

struct UnpackArgs {
  std::string archive, dir;
  std::optional<std::string> ns;  ///< only this namespace
  std::vector<std::string> ids;   ///< of `ns`: IDs or FIRST-LAST ranges
  bool force = false;
};
/// Writes each payload beside its target and renames it into place.
Status run_unpack(const UnpackArgs& args, const Context& cx);

struct AddArgs {
  std::string archive;
  std::vector<std::string> sources;  ///< NS=DIR
  bool no_compress = false;
  bool pruned = false;
  bool checksum = false;
};
/// Adds or replaces the sources' files in place; the archive changes only when all are in.
Status run_add(const AddArgs& args, const Context& cx);

struct RmArgs {
  std::string archive, ns;
  std::vector<std::string> ids;
};
/// Removes the keys in place; refuses, changing nothing, when one is missing.
Status run_rm(const RmArgs& args, const Context& cx);

struct CompactArgs {
  std::string archive;
};
/// Rewrites ARCHIVE without its dead bytes, replacing it whole.
Status run_compact(const CompactArgs& args, const Context& cx);

struct RepoArgs {
  std::string dir;
  bool json = false;
  std::vector<std::string> key;  ///< NS ID, or empty
};
/// Mounts a directory and shows its archives in precedence order.
Status run_repo(const RepoArgs& args, const Context& cx);

struct DecodeArgs {
  std::string source;  ///< a directory of archives, or one archive
  std::string record;  ///< chargen, spells, chatpose or kinematics
  bool json = false;
};
/// Decodes one record and prints a summary or the whole record as JSON.
Status run_decode(const DecodeArgs& args, const Context& cx);

struct EmoteArgs {
  std::string source, token;
};
/// Resolves a soul emote token to its pose and texts.
Status run_emote(const EmoteArgs& args, const Context& cx);

struct ForgeArgs {
  std::string output;
  std::uint64_t seed = 1;
  std::uint32_t scale = 1;
  std::vector<std::string> omit;  ///< file ids to leave out
  bool force = false;
};
/// Writes the synthetic sample archive.
Status run_forge(const ForgeArgs& args, const Context& cx);

struct MergeArgs {
  std::string output;
  std::vector<std::string> sources;  ///< archives or directories, first on top
  bool force = false;
};
/// Writes one archive holding the winning entry of every key of the stack.
Status run_merge(const MergeArgs& args, const Context& cx);

struct DiffArgs {
  std::string old_source, new_source, patch;
  bool json = false;
  bool force = false;
};
/// Writes a patch that, stacked above OLD, answers every key of NEW as NEW does.
Status run_diff(const DiffArgs& args, const Context& cx);

/// A progress bar with rate and ETA on `err`, shown only when it is a terminal.
class Progress {
 public:
  Progress(const Context& cx, std::string_view what, std::uint64_t total_bytes);
  void advance(std::uint64_t bytes);
  void finish();

 private:
  void draw(bool final);
  std::FILE* err_;
  std::string what_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  bool enabled_;
  double start_;
  double last_draw_ = 0;
};

}  // namespace mva
