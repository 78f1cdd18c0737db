#pragma once
// The case descriptor and the entry point that runs a static list of cases
// with the process's command line.

#include <cstddef>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>

namespace harness {

/// Whether a case must fail to pass.
enum class ExpectedFailure {
  No,
  Yes,
  YesWithMessage,  ///< the failure text must contain `expected_message`
};

/// Where a case lives.
enum class CaseKind { UnitTest, IntegrationTest, DocTest, Unknown };

/// One immutable case, built at compile time.
struct CaseDescriptor {
  std::string_view name;  ///< full name, "module::tests::function"
  bool ignore = false;
  std::optional<std::string_view> ignore_message;
  std::string_view source_file;
  std::size_t start_line = 0;
  std::size_t start_col = 0;
  std::size_t end_line = 0;
  std::size_t end_col = 0;
  ExpectedFailure should_fail = ExpectedFailure::No;
  std::string_view expected_message;
  bool compile_fail = false;
  bool no_run = false;
  CaseKind kind = CaseKind::UnitTest;
  void (*run)() = nullptr;  ///< returns to pass; raises the failure signal to fail
};

/// The descriptor of a unit case named `name` whose function, `function`,
/// is named `name_offset` columns after `where`. HARNESS_UNIT_CASE fills it in.
consteval CaseDescriptor unit_case(std::string_view name, std::string_view function, void (*run)(),
                                   std::size_t name_offset,
                                   std::source_location where = std::source_location::current()) {
  const std::size_t col = where.column() + name_offset;
  return CaseDescriptor{.name = name,
                        .ignore_message = std::nullopt,
                        .source_file = where.file_name(),
                        .start_line = where.line(),
                        .start_col = col,
                        .end_line = where.line(),
                        .end_col = col + function.size(),
                        .expected_message = {},
                        .run = run};
}

/// Defines the unit case "module::tests::function": opens the definition of
/// `void function()` and declares its descriptor `function_case`, located at
/// the function's name in this invocation, which stands on one line as
/// `HARNESS_UNIT_CASE(module, function)`.
#define HARNESS_UNIT_CASE(module, function)                                    \
  void function();                                                             \
  extern constinit const ::harness::CaseDescriptor function##_case =           \
      ::harness::unit_case(#module "::tests::" #function, #function, function, \
                           sizeof("HARNESS_UNIT_CASE(" #module ", ") - 1);     \
  void function()

/// Parses the command line (from /proc/self/cmdline), runs the selected cases
/// and prints the report. Returns when every selected case passed or when
/// only a listing, help or the version (`--version` prints `version`) was
/// asked; otherwise ends the process with 101.
void run_static(std::span<const CaseDescriptor> cases, std::string_view version = {});

/// As run_static, with explicit arguments (argv[0] first) and the exit status
/// returned instead of ending the process.
int run_with_args(std::span<const CaseDescriptor> cases, std::span<const std::string_view> args,
                  std::string_view version = {});

}  // namespace harness
