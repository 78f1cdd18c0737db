// A program with a synthetic case list, run as a child process by the
// harness tests. HARNESS_SAMPLE_SET picks the list.

#include <signal.h>
#include <unistd.h>
#include <harness/case.hpp>
#include <harness/check.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

void passes() {}
void passes_with_output() {
  std::printf("hello from a passing case\n");
}
void fails_with_output() {
  std::printf("to stdout\n");
  std::fprintf(stderr, "to stderr\n");
  // Both streams have output before this check runs, so whatever the check does next, stdout and
  // stderr already hold a line each.
  harness::check_eq(1 + 1, 3);
}
void fails_expect() {
  std::optional<int> none;
  harness::expect(std::move(none), "value should be there");
}
void crashes() {
  ::raise(SIGSEGV);
}
void aborts() {
  std::abort();
}
void exits() {
  std::exit(3);
}
void slow() {
  ::usleep(300 * 1000);
}
void sleeps_one_second() {
  ::sleep(1);
}
void expected_to_fail() {
  harness::fail("boom: expected");
}
void output_with_markup() {
  // The text holds "]]>", "<?" and a line break, each of which junit_cdata splits a section on.
  std::printf("a ]]> b <? c\nline two\n");
}

using harness::CaseDescriptor;
constexpr CaseDescriptor make(std::string_view name, void (*fn)(), bool ignore = false,
                              std::optional<std::string_view> message = std::nullopt) {
  CaseDescriptor d{};
  d.name = name;
  d.ignore = ignore;
  d.ignore_message = message;
  d.source_file = "libs/harness/tests/sample_cases.cpp";
  d.start_line = 1;
  d.start_col = 6;
  d.end_line = 1;
  d.end_col = 6 + static_cast<std::size_t>(name.size());
  d.run = fn;
  return d;
}

}  // namespace

int main() {
  const char* set = std::getenv("HARNESS_SAMPLE_SET");
  // An unset variable means "mixed"; a name no branch knows leaves the list empty.
  const std::string_view which = set ? set : "mixed";
  std::vector<CaseDescriptor> cases;
  if (which == "mixed") {
    cases = {make("alpha::passes", passes),
             make("alpha::passes_with_output", passes_with_output),
             make("beta::fails_with_output", fails_with_output),
             make("beta::fails_expect", fails_expect),
             make("gamma::ignored_plain", passes, true),
             make("gamma::ignored_with_message", passes, true, "not today"),
             make("delta::crashes", crashes),
             make("delta::aborts", aborts),
             make("delta::exits", exits),
             make("epsilon::slow", slow),
             make("epsilon::markup", output_with_markup)};
    CaseDescriptor should = make("zeta::expected_to_fail", expected_to_fail);
    // The failure message "boom: expected" begins with the expected "boom".
    should.should_fail = harness::ExpectedFailure::YesWithMessage;
    should.expected_message = "boom";
    cases.push_back(should);
    // Marked as expected to fail, yet its function returns normally.
    CaseDescriptor wrong = make("zeta::expected_but_passed", passes);
    wrong.should_fail = harness::ExpectedFailure::Yes;
    cases.push_back(wrong);
  } else if (which == "passing") {
    cases = {make("one::a", passes), make("one::b", passes_with_output), make("two::c", passes),
             make("two::ignored", passes, true, "later")};
  } else if (which == "sleepers") {
    cases = {make("s::one", sleeps_one_second), make("s::two", sleeps_one_second),
             make("s::three", sleeps_one_second), make("s::four", sleeps_one_second)};
  }
  // A separate test rather than an else branch: for "many" no earlier branch matched, so the list
  // is still empty here.
  if (which == "many") {
    // Static, and filled completely before any descriptor is made, so the views make takes into
    // these strings never dangle or move.
    static std::vector<std::string> names;
    // Names run from case_1000 to case_1199, all four digits, so their text order matches their
    // numeric order; only case_1100 fails.
    for (int i = 0; i < 200; ++i) names.push_back("many::case_" + std::to_string(1000 + i));
    for (const auto& n : names)
      cases.push_back(make(n, n == "many::case_1100" ? fails_expect : passes));
  }
  harness::run_static(cases, "9.8.7-sample");
  return 0;
}
