#pragma once
// What every subcommand that writes files shares: no file is written in
// place, and an interrupt leaves no temporary file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "marrowvale/dat/atomic_file.hpp"
#include "marrowvale/dat/error.hpp"

namespace mva {

/// The file unpack writes beside the payloads: one line per entry, in index
/// order, "NAMESPACE<tab>FILE_ID<tab>TYPE_ID<tab>FLAGS" (ids as 8 hex digits,
/// flags as ls shows them); the payload is NAMESPACE/FILE_ID.bin beside it.
inline constexpr std::string_view MANIFEST_NAME = "manifest.tsv";

/// One payload file of a source and the entry it becomes.
struct PackItem {
  std::string ns;
  std::uint32_t id;
  std::filesystem::path path;
  std::uint64_t size;
  std::uint32_t type_id;
  /// The flags a manifest gives; none for a file of NS=DIR.
  std::optional<std::uint8_t> flags;
};

/// The files of the sources pack and add take: NS=DIR, a folder whose files
/// are named by file id, or DIR, a folder unpack wrote (its manifest). Refuses
/// a bad pair (status 2), an invalid label, a name that maps to no entry (all
/// listed on cx.err) and two files for one key, before anything is written.
Result<std::vector<PackItem>> gather_sources(const std::vector<std::string>& sources,
                                             const Context& cx);

/// Call before writing files: a write beyond the file-size limit becomes an
/// error instead of SIGXFSZ, and SIGINT or SIGTERM remove the temporary files
/// before the process ends of that signal (status 130 or 143 in a shell).
void prepare_to_write();

/// already_exists() when something is at `output` and `force` is off, a usage
/// error for "-": what every command that writes an archive checks first.
Result<void> refuse_existing(const std::string& output, bool force);

/// "{path} already exists (use --force to overwrite it)".
Error already_exists(const std::string& path);
/// A failure to produce `path`: "cannot create {path}: {reason}", or
/// already_exists() when the failure is EEXIST.
Error cannot_create(const std::string& path, const marrowvale::dat::DatError& error);
Error cannot_create(const std::string& path, const marrowvale::common::IoError& error);

}  // namespace mva
