#pragma once
// The four report formats.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

/// Standard output as the reports and the listing write it: each write is
/// flushed, and the first failure is kept so the run can end with it.
class Output {
 public:
  explicit Output(std::FILE* out) : out_(out) {}
  void write(std::string_view s);
  void flush();
  /// errno of the first failed write or flush.
  std::optional<int> error() const { return error_; }

 private:
  void check(bool ok);
  std::FILE* out_;
  std::optional<int> error_;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void run_start(std::size_t count, std::optional<std::uint64_t> shuffle_seed) = 0;
  /// Before a case runs; `serial` when cases run one at a time.
  virtual void case_start(const CaseDescriptor& desc, bool serial) = 0;
  virtual void case_result(const CaseResult& r) = 0;
  virtual void case_timeout(const CaseDescriptor& desc) = 0;
  virtual void run_finish(const RunState& state) = 0;
};

std::unique_ptr<Reporter> make_reporter(const Options& opts, Output& out, bool color,
                                        bool show_output);

/// One listing line per case, then the counts (or the JSON discovery events).
void write_listing(const Options& opts, Output& out,
                   const std::vector<const CaseDescriptor*>& cases);

/// `s` as the inside of a JSON string (common::escaped with JSON quoting).
std::string json_escape(std::string_view s);

/// Captured output as the JUnit report writes it: CDATA sections joined by
/// escaped line breaks.
std::string junit_cdata(std::string_view text);

}  // namespace harness::detail
