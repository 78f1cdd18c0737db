#pragma once
// What every subcommand that writes files shares: no file is written in
// place, and an interrupt leaves no temporary file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.hpp"
#include "marrowvale/dat/atomic_file.hpp"
#include "marrowvale/dat/error.hpp"

namespace mva {

/// One file of an NS=DIR source: a payload named by its file id.
struct PackItem {
  std::string ns;
  std::uint32_t id;
  std::filesystem::path path;
  std::uint64_t size;
};

/// The files of NS=DIR sources (as pack and add take them), refusing a bad
/// pair, an invalid label and two files for one key before anything is
/// written; the names skipped are listed on cx.err.
Result<std::vector<PackItem>> gather_sources(const std::vector<std::string>& sources,
                                             const Context& cx);

/// Call before writing files: a write beyond the file-size limit becomes an
/// error instead of SIGXFSZ, and SIGINT or SIGTERM remove the temporary files
/// before the process ends of that signal (status 130 or 143 in a shell).
void prepare_to_write();

/// "{path} already exists (use --force to overwrite it)".
Error already_exists(const std::string& path);
/// A failure to produce `path`: "cannot create {path}: {reason}", or
/// already_exists() when the failure is EEXIST.
Error cannot_create(const std::string& path, const marrowvale::dat::DatError& error);
Error cannot_create(const std::string& path, const marrowvale::common::IoError& error);

}  // namespace mva
