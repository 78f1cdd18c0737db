#pragma once
// What every subcommand that writes files shares: no file is written in
// place, and an interrupt leaves no temporary file.

#include <string>

#include "commands.hpp"
#include "marrowvale/dat/atomic_file.hpp"
#include "marrowvale/dat/error.hpp"

namespace mva {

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
