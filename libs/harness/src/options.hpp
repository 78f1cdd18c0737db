#pragma once
// The runner's command line and environment settings.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harness::detail {

enum class Format { Pretty, Terse, Json, Junit };
enum class Color { Auto, Always, Never };
enum class RunIgnored { No, Yes, Only };

/// Warning and critical thresholds of one case kind, in milliseconds.
struct TimeThreshold {
  std::uint64_t warn_ms;
  std::uint64_t critical_ms;
};

struct Options {
  std::string program;
  std::vector<std::string> filters;
  std::vector<std::string> skip;
  bool exact = false;
  bool list = false;
  bool help = false;
  bool version = false;
  bool bench = false;
  bool test = false;
  RunIgnored run_ignored = RunIgnored::No;
  bool force_run_in_process = false;
  bool exclude_should_panic = false;
  bool fail_fast = false;
  std::optional<std::string> logfile;
  bool nocapture = false;
  std::optional<std::size_t> test_threads;
  Format format = Format::Pretty;
  Color color = Color::Auto;
  bool show_output = false;
  bool report_time = false;
  bool ensure_time = false;
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
  TimeThreshold unit_time{50, 100};
  TimeThreshold integration_time{500, 1000};
  TimeThreshold doc_time{500, 1000};
  std::vector<std::string> warnings;  ///< printed to stderr before the run
};

/// Reads an environment variable (null when unset).
using GetEnv = const char* (*)(const char*);

/// Parses `args` (program path first). The error is the text after "error: ".
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args,
                                                  GetEnv getenv);

/// The full usage text.
std::string usage(std::string_view program);

}  // namespace harness::detail
