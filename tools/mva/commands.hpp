#pragma once
// Subcommands of the mva tool, and what they share.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowvale/content/error.hpp"
#include "marrowvale/content/repository.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/error.hpp"

namespace mva {

/// Adds every subcommand to `app`; each runs from its callback.
void register_commands(CLI::App& app);
/// The exit status of the subcommand that ran.
int last_status();
void set_status(int status);

void register_archive_commands(CLI::App& app);  // info ls get verify
void register_content_commands(CLI::App& app);  // repo decode emote forge

/// The read limits of every command that opens archives (--max-payload).
marrowvale::dat::ReadLimits& read_limits();
/// How commands mount a directory: positional reads under read_limits().
marrowvale::content::MountOptions mount_options();

/// A byte count with an optional binary suffix (K, KiB, M, MiB, G, GiB); nothing
/// for anything else, zero, or a count past 2^64 - 1.
std::optional<std::uint64_t> parse_size(std::string_view text);

/// A file id in hex (0x prefix) or decimal.
std::optional<std::uint32_t> parse_file_id(std::string_view text);

/// Prints the error's chain under "mva: error: " (see common::render_error_chain); returns 1.
int report(marrowvale::common::ErrorRef e);
/// The flags of an entry as `ls` shows them: "compressed", "pruned" and "checksum"
/// joined by commas, or "-".
std::string flags_text(std::uint8_t flags);

/// Reports the messages, outermost first, as one chain; returns 1.
int report_chain(const std::vector<std::string>& chain);
int report_error(const marrowvale::dat::DatError& e);
int report_error(const marrowvale::content::Error& e);

/// A progress bar with rate and ETA on standard error, shown only when it is a terminal.
class Progress {
 public:
  Progress(std::string_view what, std::uint64_t total_bytes);
  void advance(std::uint64_t bytes);
  void finish();

 private:
  void draw(bool final);
  std::string what_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  bool enabled_;
  double start_;
  double last_draw_ = 0;
};

}  // namespace mva
