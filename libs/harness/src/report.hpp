#pragma once
// The four report formats.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/case.hpp"
#include "options.hpp"

namespace harness::detail {

enum class Outcome { Ok, Failed, FailedMsg, Ignored, TimeFailed };

struct CaseResult {
  const CaseDescriptor* desc;
  Outcome outcome;
  std::string message;                 ///< for FailedMsg, and the ignore message
  std::string output;                  ///< captured stdout and stderr
  std::optional<double> exec_seconds;  ///< shown only under --report-time
  double elapsed_seconds = 0;
  std::optional<TimeThreshold> threshold;  ///< for colouring the reported time
};

struct RunState {
  std::size_t total = 0;
  std::size_t passed = 0, failed = 0, ignored = 0, measured = 0, filtered_out = 0;
  std::vector<CaseResult> failures;       ///< with output
  std::vector<CaseResult> time_failures;  ///< with output
  std::vector<CaseResult> successes;      ///< kept for --show-output
  double elapsed_seconds = 0;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void run_start(std::size_t count, std::optional<std::uint64_t> shuffle_seed) = 0;
  /// Before a case runs; `serial` when cases run one at a time.
  virtual void case_start(const CaseDescriptor& desc, bool serial) = 0;
  virtual void case_result(const CaseResult& r, bool serial) = 0;
  virtual void case_timeout(const CaseDescriptor& desc) = 0;
  virtual void run_finish(const RunState& state) = 0;
};

std::unique_ptr<Reporter> make_reporter(const Options& opts, std::FILE* out, bool color,
                                        bool show_output);

/// One listing line per case, then the counts (or the JSON discovery events).
void write_listing(const Options& opts, std::FILE* out,
                   const std::vector<const CaseDescriptor*>& cases);

std::string json_escape(std::string_view s);

}  // namespace harness::detail
