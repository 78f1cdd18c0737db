#pragma once
// pack and unpack, and what every subcommand that writes files shares: no
// file is written in place, and an interrupt leaves no temporary file.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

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
/// written. On failure the error is reported and its status returned.
std::expected<std::vector<PackItem>, int> gather_sources(const std::vector<std::string>& sources);

/// The command line of `mva pack`.
struct PackArgs {
  std::string output;
  std::vector<std::string> sources;  // NS=DIR
  bool no_compress = false;
  bool pruned = false;
  bool force = false;
  bool checksum = false;
};

/// The command line of `mva unpack`.
struct UnpackArgs {
  std::string archive, dir;
  bool force = false;
};

/// Packs the sources into a new archive that replaces OUTPUT only when whole.
int run_pack(const PackArgs& args, marrowvale::dat::FileOps& ops);
/// Writes each payload beside its target and renames it into place.
int run_unpack(const UnpackArgs& args, marrowvale::dat::FileOps& ops);

void register_write_commands(CLI::App& app);  // pack unpack

/// Call before writing files: a write beyond the file-size limit becomes an
/// error instead of SIGXFSZ, and SIGINT or SIGTERM remove the temporary files
/// before the process ends of that signal (status 130 or 143 in a shell).
void prepare_to_write();

/// Reports a failure to produce `path`: "cannot create {path}: {reason}", or
/// that it exists already when the failure is EEXIST.
int report_cannot_create(const std::string& path, const marrowvale::dat::DatError& error);
int report_cannot_create(const std::string& path, const marrowvale::common::IoError& error);

}  // namespace mva
