// Runs the sample case program as a child process and checks what it prints
// and how it exits, for each option and report format.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

namespace {

// What a finished sample run left behind: its standard output and error text, and its exit status,
// or 128 plus the signal number when it was killed.
struct Outcome {
  std::string out, err;
  int status = -1;
};

// Reads a whole file in binary mode; used for the captured streams and for the log file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How the sample program is started, beyond its arguments and environment.
struct Launch {
  std::string stdout_path;           ///< empty: a temporary file read back afterwards
  std::optional<std::string> argv0;  ///< the program name it sees, else its path
  bool one_processor = false;        ///< restrict it to a single processor
  bool closed_pipe = false;          ///< standard output is a pipe nobody reads
};

// Starts the sample program in a forked child with its streams sent to files, waits for it and
// returns what it printed. The file names carry this process's pid, so separate test processes
// don't collide, while calls within one test reuse the same files one after another.
Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
            const Launch& launch = {}) {
  const std::string base =
      (std::filesystem::temp_directory_path() / ("harness-test-" + std::to_string(::getpid())))
          .string();
  // A given stdout_path such as /dev/full is written to, but it is neither read back nor removed.
  const std::string out_path = launch.stdout_path.empty() ? base + ".out" : launch.stdout_path;
  const std::string err_path = base + ".err";
  const pid_t pid = ::fork();
  // Child branch: sets up redirections, environment and affinity, then replaces itself with the
  // sample program. Exit status 126 marks a setup failure and 127 a failed exec.
  if (pid == 0) {
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The read end is closed at once, so any write to this pipe fails. SIGPIPE is reset to its
    // default here, so what the test sees comes from the runner's own handling of it.
    if (launch.closed_pipe) {
      int p[2];
      if (::pipe(p) != 0) std::_Exit(126);
      ::close(p[0]);
      o = p[1];
      ::signal(SIGPIPE, SIG_DFL);
    }
    ::dup2(o, 1);
    ::dup2(e, 2);
    // Settings of the calling shell must not leak into what a test expects.
    for (const char* name :
         {"MARROWVALE_TEST_NOCAPTURE", "MARROWVALE_TEST_THREADS", "MARROWVALE_TEST_SHUFFLE",
          "MARROWVALE_TEST_SHUFFLE_SEED", "MARROWVALE_TEST_UNSTABLE"}) {
      ::unsetenv(name);
    }
    // Every run uses the mixed sample set unless the caller names another, such as many or
    // sleepers.
    if (!env.contains("HARNESS_SAMPLE_SET")) env["HARNESS_SAMPLE_SET"] = "mixed";
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // Pins the child to the first processor it may use; the sample keeps that affinity across
    // execv.
    if (launch.one_processor) {
      cpu_set_t mine;
      if (::sched_getaffinity(0, sizeof mine, &mine) != 0) std::_Exit(126);
      std::size_t first = 0;
      while (!CPU_ISSET(first, &mine)) ++first;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(first, &one);
      if (::sched_setaffinity(0, sizeof one, &one) != 0) std::_Exit(126);
    }
    // argv[0] can differ from the executed path, which lets the tests check how the program name
    // is shown.
    std::string argv0 = launch.argv0.value_or(HARNESS_SAMPLE);
    std::vector<char*> argv{argv0.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(HARNESS_SAMPLE, argv.data());
    std::_Exit(127);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  // The exit code when the child exited, otherwise 128 plus the signal; for example, SIGPIPE gives
  // 141.
  Outcome r{launch.stdout_path.empty() ? slurp(out_path) : std::string(), slurp(err_path),
            WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws)};
  if (launch.stdout_path.empty()) std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return r;
}

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// Splits on newlines; a trailing newline adds no empty last element, but empty lines inside the
// text are kept.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Environment that lets the sample accept -Z unstable-options; it is passed along with the
// experimental formats and flags.
const std::map<std::string, std::string> kUnstable{{"MARROWVALE_TEST_UNSTABLE", "1"}};

}  // namespace

// With three threads the mixed set runs 13 cases, and its failing cases make the whole run end
// with 101.
TEST(Harness, PrettyReportOfAMixedRun) {
  auto r = run({"--test-threads", "3"});
  EXPECT_EQ(r.status, 101);
  // The report opens with a blank line and the case count.
  EXPECT_TRUE(r.out.starts_with("\nrunning 13 tests\n")) << r.out;
  // Across threads these lines can appear in any order, so only their presence is checked.
  for (const char* line :
       {"test alpha::passes ... ok", "test beta::fails_with_output ... FAILED",
        "test gamma::ignored_plain ... ignored",
        "test gamma::ignored_with_message ... ignored, not today", "test delta::crashes ... FAILED",
        "test delta::aborts ... FAILED", "test delta::exits ... FAILED",
        "test zeta::expected_to_fail ... ok", "test zeta::expected_but_passed ... FAILED"}) {
    EXPECT_TRUE(contains(r.out, std::string(line) + "\n")) << line << "\n" << r.out;
  }
  // The failures section shows each failed case's captured output, both streams.
  EXPECT_TRUE(contains(r.out, "\nfailures:\n\n---- beta::fails_expect stdout ----\n"));
  EXPECT_TRUE(
      contains(r.out, "\n---- beta::fails_with_output stdout ----\nto stdout\nto stderr\n"));
  // The assertion text of a failed equality check shows both sides on their own lines.
  EXPECT_TRUE(contains(r.out, "assertion `left == right` failed\n  left: 2\n right: 3"));
  EXPECT_TRUE(contains(r.out, "value should be there"));
  // Under AddressSanitizer its own handler reports the crash, then aborts or exits.
  EXPECT_TRUE(contains(r.out, "case 'delta::crashes' was killed by signal ") ||
              contains(r.out, "case 'delta::crashes' exited with status"));
  // A case that exits by itself with a status other than 0 or 101 gets a note with that status.
  EXPECT_TRUE(contains(r.out, "case 'delta::exits' exited with status 3"));
  EXPECT_TRUE(contains(r.out, "note: case did not fail as expected"));
  // The list of failed names follows the detailed failure sections.
  EXPECT_TRUE(contains(r.out, "\nfailures:\n    beta::fails_expect\n"));
  EXPECT_TRUE(contains(r.out,
                       "\ntest result: FAILED. 5 passed; 6 failed; 2 ignored; 0 measured; 0 "
                       "filtered out; finished in "))
      << r.out;
  // The summary ends with the elapsed seconds and a blank line.
  EXPECT_TRUE(r.out.ends_with("s\n\n"));
  EXPECT_FALSE(contains(r.out, "hello from a passing case"));  // successes' output stays hidden
}

// Each row gives arguments and the summary counts they must produce; none of these selections
// contains a failing case, so every run exits 0.
TEST(Harness, SelectionFiltersSkipExactAndIgnored) {
  struct Row {
    std::vector<std::string> args;
    std::string summary;
  };
  // Counts come from the 13 mixed cases. A plain filter keeps the names containing it and several
  // filters add up; --skip removes matches and --exact needs the whole name. --ignored runs only
  // the 2 ignored cases, while --include-ignored runs them alongside the others.
  const Row rows[] = {
      {{"alpha"}, "2 passed; 0 failed; 0 ignored; 0 measured; 11 filtered out"},
      {{"alpha", "epsilon::slow"}, "3 passed; 0 failed; 0 ignored; 0 measured; 10 filtered out"},
      {{"alpha", "--skip", "output"}, "1 passed; 0 failed; 0 ignored; 0 measured; 12 filtered out"},
      {{"--exact", "alpha"}, "0 passed; 0 failed; 0 ignored; 0 measured; 13 filtered out"},
      {{"--exact", "alpha::passes"}, "1 passed; 0 failed; 0 ignored; 0 measured; 12 filtered out"},
      // --exact binds filters only; a --skip value always drops the names containing it.
      {{"--exact", "alpha::passes", "alpha::passes_with_output", "--skip", "output"},
       "1 passed; 0 failed; 0 ignored; 0 measured; 12 filtered out"},
      {{"--skip", "alpha::passes", "--exact", "alpha::passes_with_output"},
       "0 passed; 0 failed; 0 ignored; 0 measured; 13 filtered out"},
      {{"no-such-case"}, "0 passed; 0 failed; 0 ignored; 0 measured; 13 filtered out"},
      {{"--ignored"}, "2 passed; 0 failed; 0 ignored; 0 measured; 11 filtered out"},
      {{"--include-ignored", "gamma"},
       "2 passed; 0 failed; 0 ignored; 0 measured; 11 filtered out"},
      {{"gamma"}, "0 passed; 0 failed; 2 ignored; 0 measured; 11 filtered out"},
  };
  for (const auto& row : rows) {
    auto r = run(row.args);
    EXPECT_TRUE(contains(r.out, row.summary)) << row.args[0] << "\n" << r.out;
    EXPECT_EQ(r.status, 0) << row.args[0];
  }
  // A filter that matches nothing still prints the header, with a count of 0.
  EXPECT_TRUE(contains(run({"no-such-case"}).out, "\nrunning 0 tests\n"));
}

TEST(Harness, ListingPlainAndJson) {
  // Every format but JSON lists the same lines and the count line.
  for (const auto& format : {"pretty", "terse", "junit"}) {
    // The pretty, terse and junit listings are byte-for-byte identical: names in order with their
    // kind, then a count line.
    auto r = run({"--list", "alpha", "--format", format, "-Z", "unstable-options"}, kUnstable);
    EXPECT_EQ(r.status, 0) << format;
    EXPECT_EQ(r.out,
              "alpha::passes: test\nalpha::passes_with_output: test\n\n2 tests, 0 benchmarks\n")
        << format;
  }
  // The count line uses the singular for one test.
  EXPECT_EQ(run({"--list", "--exact", "alpha::passes"}).out,
            "alpha::passes: test\n\n1 test, 0 benchmarks\n");

  // The JSON listing of gamma gives four lines, each of which must parse on its own; the third
  // describes gamma::ignored_with_message and the last is the completed event.
  auto j = run({"-Z", "unstable-options", "--list", "--format", "json", "gamma"}, kUnstable);
  EXPECT_EQ(j.status, 0);
  auto events = lines(j.out);
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) EXPECT_TRUE(nlohmann::json::accept(e)) << e;
  auto ignored = nlohmann::json::parse(events[2]);
  EXPECT_EQ(ignored["name"], "gamma::ignored_with_message");
  EXPECT_EQ(ignored["ignore"], true);
  EXPECT_EQ(ignored["ignore_message"], "not today");
  EXPECT_EQ(ignored["source_path"], "libs/harness/tests/sample_cases.cpp");
  EXPECT_EQ(ignored["end_col"], 6 + 27);
  auto done = nlohmann::json::parse(events[3]);
  EXPECT_EQ(done["event"], "completed");
  // tests counts the listed cases, and both gamma cases are ignored ones.
  EXPECT_EQ(done["tests"], 2);
  EXPECT_EQ(done["ignored"], 2);
}

// Every bad command line or environment must end with 101 and a stderr message that starts with
// error: followed by the row's text, with nothing on stdout.
TEST(Harness, CommandLineErrors) {
  struct Row {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  };
  // Experimental formats and flags fail without -Z unstable-options, and -Z itself fails unless
  // MARROWVALE_TEST_UNSTABLE allows it. The last rows show that environment values are checked as
  // strictly as arguments.
  const Row rows[] = {
      {{"--frobnicate"}, {}, "Unrecognized option: 'frobnicate'"},
      {{"--=unstable-options"}, kUnstable, "Unrecognized option: ''"},
      {{"--test-threads"}, {}, "Argument to option 'test-threads' missing"},
      {{"--list=yes"}, {}, "Option 'list' does not take an argument"},
      {{"--exact", "--exact"}, {}, "Option 'exact' given more than once"},
      {{"--test-threads", "0"}, {}, "argument for --test-threads must not be 0"},
      {{"--test-threads", "two"},
       {},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--ignored", "--include-ignored"},
       {},
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--format", "xml"},
       {},
       "argument for --format must be pretty, terse, json or junit (was xml)"},
      {{"--color", "blue"}, {}, "argument for --color must be auto, always, or never (was blue)"},
      {{"--format", "json"},
       {},
       "The \"json\" format is accepted only with experimental features enabled by -Z "
       "unstable-options"},
      {{"--format", "junit"},
       {},
       "The \"junit\" format is accepted only with experimental features enabled by -Z "
       "unstable-options"},
      {{"--shuffle"},
       {},
       "The \"shuffle\" flag is accepted only with experimental features enabled by -Z "
       "unstable-options"},
      {{"--shuffle-seed", "3"},
       {},
       "The \"shuffle-seed\" option is accepted only with experimental features enabled by -Z "
       "unstable-options"},
      {{"--ensure-time"},
       {},
       "The \"ensure-time\" flag is accepted only with experimental features enabled by -Z "
       "unstable-options"},
      {{"-Z", "unstable-options"},
       {},
       "the option `Z` is accepted only by builds that allow experimental features"},
      {{"-Z", "other"}, kUnstable, "Unrecognized option to `Z`"},
      {{"-Z", "unstable-options", "--shuffle-seed", "x"},
       kUnstable,
       "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
      {{},
       {{"MARROWVALE_TEST_THREADS", "zero"}},
       "MARROWVALE_TEST_THREADS is `zero`, should be a positive integer."},
      {{"-Z", "unstable-options", "--report-time"},
       {{"MARROWVALE_TEST_UNSTABLE", "1"}, {"MARROWVALE_TEST_TIME_UNIT", "5"}},
       "Duration variable MARROWVALE_TEST_TIME_UNIT expected to have 2 numbers separated by comma, "
       "but got 5"},
      {{"-Z", "unstable-options", "--report-time"},
       {{"MARROWVALE_TEST_UNSTABLE", "1"}, {"MARROWVALE_TEST_TIME_UNIT", "a,5"}},
       "Duration value in variable MARROWVALE_TEST_TIME_UNIT is expected to be a number, but got "
       "a"},
  };
  for (const auto& row : rows) {
    auto r = run(row.args, row.env);
    EXPECT_EQ(r.status, 101) << row.message;
    EXPECT_TRUE(r.err.starts_with("error: " + row.message)) << r.err;
    EXPECT_EQ(r.out, "") << row.message;  // nothing ran
  }
}

// Checks the help header and a few option texts, then a run with the deprecated --logfile.
TEST(Harness, HelpAndLogfile) {
  auto h = run({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_TRUE(h.out.starts_with(std::string("Usage: ") + HARNESS_SAMPLE +
                                " [OPTIONS] [FILTERS...]\n\nOptions:\n"));
  for (const char* text :
       {"--include-ignored", "Run ignored and not ignored tests", "--test-threads n_threads",
        "-q, --quiet", "Deprecated, use `--no-capture`", "--shuffle-seed SEED",
        "-Z unstable-options"}) {
    EXPECT_TRUE(contains(h.out, text)) << text;
  }
  const auto log =
      std::filesystem::temp_directory_path() / ("harness-log-" + std::to_string(::getpid()));
  // --exact with two names keeps one passing case and one ignored case; the log gets one line for
  // each.
  auto r = run({"--logfile", log.string(), "alpha::passes", "gamma::ignored_plain", "--exact"});
  EXPECT_EQ(r.status, 0);
  // The deprecation warning goes to stderr without failing the run.
  EXPECT_TRUE(contains(r.err, "warning: `--logfile` is deprecated"));
  auto logged = lines(slurp(log.string()));
  // Sorted so the check does not depend on the order in which results were recorded.
  std::ranges::sort(logged);
  EXPECT_EQ(logged, (std::vector<std::string>{"ignored gamma::ignored_plain", "ok alpha::passes"}));
  std::filesystem::remove(log);
}

// With -q on one thread, passing cases print dots followed by a running count, a failure gets its
// own line, and ignored cases print i.
TEST(Harness, TerseReport) {
  auto r = run({"-q", "--test-threads", "1", "alpha", "beta::fails_expect", "gamma"});
  EXPECT_EQ(r.status, 101);
  EXPECT_TRUE(r.out.starts_with(
      "\nrunning 5 tests\n.. 2/5\nbeta::fails_expect --- FAILED\nii\n\nfailures:\n"))
      << r.out;
  // The many set has 200 cases, one of which fails, run here on two threads.
  auto many = run({"--format", "terse", "--test-threads", "2"}, {{"HARNESS_SAMPLE_SET", "many"}});
  auto ls = lines(many.out);
  ASSERT_GE(ls.size(), 3u);
  // The third line is the first row of progress: 87 dots and the count so far.
  EXPECT_EQ(ls[2], std::string(87, '.') + " 87/200");
  EXPECT_TRUE(contains(many.out, "many::case_1100 --- FAILED"));
  // The single failure among the 200 cases makes 199 passes.
  EXPECT_TRUE(contains(many.out, "199 passed; 1 failed"));
}

// Every JSON output line must parse; the first announces the suite with 4 cases and the last
// carries the totals.
TEST(Harness, JsonReport) {
  auto r = run({"-Z", "unstable-options", "--format", "json", "--report-time", "alpha",
                "beta::fails_with_output", "gamma::ignored_with_message"},
               kUnstable);
  EXPECT_EQ(r.status, 101);
  std::vector<nlohmann::json> events;
  for (const auto& l : lines(r.out)) {
    ASSERT_NO_THROW(events.push_back(nlohmann::json::parse(l))) << l;
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(),
            (nlohmann::json{{"type", "suite"}, {"event", "started"}, {"test_count", 4}}));
  EXPECT_EQ(events.back()["event"], "failed");
  EXPECT_EQ(events.back()["passed"], 2);
  EXPECT_EQ(events.back()["failed"], 1);
  EXPECT_EQ(events.back()["ignored"], 1);
  // 9 of the 13 mixed cases are filtered out.
  EXPECT_EQ(events.back()["filtered_out"], 9);
  bool saw_failure = false, saw_ignored = false;
  for (const auto& e : events) {
    // A failed event carries the captured text of both streams and, under --report-time, the
    // execution time.
    if (e.value("name", "") == "beta::fails_with_output" && e["event"] == "failed") {
      saw_failure = true;
      EXPECT_TRUE(contains(e["stdout"].get<std::string>(), "to stdout\nto stderr\n"));
      EXPECT_TRUE(e.contains("exec_time"));
    }
    // The ignored event carries the ignore message.
    if (e["event"] == "ignored") {
      saw_ignored = true;
      EXPECT_EQ(e["message"], "not today");
    }
  }
  EXPECT_TRUE(saw_failure && saw_ignored);
}

// The JUnit output must contain the expected XML pieces and must also pass xmllint, which has to
// be installed for that last check.
TEST(Harness, JunitReportValidates) {
  auto r = run({"-Z", "unstable-options", "--format", "junit", "alpha", "beta", "epsilon::markup",
                "--show-output"},
               kUnstable);
  EXPECT_EQ(r.status, 101);
  EXPECT_TRUE(r.out.starts_with(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites><testsuite name=\"test\" "
      "package=\"test\" id=\"0\" errors=\"0\" failures=\"2\" tests=\"5\" skipped=\"0\" >"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "<testcase classname=\"alpha\" name=\"passes\" time=\""));
  EXPECT_TRUE(contains(r.out,
                       "<failure type=\"assert\"/><system-out><![CDATA[to "
                       "stdout]]>&#xA;<![CDATA[to stderr]]>&#xA;"));
  // Text containing the CDATA terminator is split across CDATA sections, and each newline becomes
  // an escaped character outside them.
  EXPECT_TRUE(contains(r.out,
                       "<![CDATA[a ]]]]><![CDATA[> b <]]><![CDATA[? c]]>&#xA;<![CDATA[line "
                       "two]]>&#xA;<![CDATA[]]></system-out>"));
  EXPECT_TRUE(r.out.ends_with("<system-out/><system-err/></testsuite></testsuites>\n"));
  const auto path =
      std::filesystem::temp_directory_path() / ("junit-" + std::to_string(::getpid()) + ".xml");
  std::ofstream(path) << r.out;
  const std::string cmd = "xmllint --noout " + path.string() + " 2>&1";
  // system returns 0 only when xmllint ran and reported no error.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::filesystem::remove(path);
}

// --show-output adds a successes section holding the captured output of passing cases, followed by
// the list of their names.
TEST(Harness, ShowOutputNoCaptureAndEnsureTime) {
  auto shown = run({"--show-output", "alpha"});
  EXPECT_TRUE(contains(
      shown.out,
      "\nsuccesses:\n\n---- alpha::passes_with_output stdout ----\nhello from a passing case\n\n"
      "\nsuccesses:\n    alpha::passes\n    alpha::passes_with_output\n"))
      << shown.out;
  // With capture off and one thread, the case writes straight to the runner's stdout, so its text
  // comes just before the ok that ends its line.
  auto direct = run({"--no-capture", "--test-threads", "1", "alpha::passes_with_output"});
  EXPECT_TRUE(contains(direct.out, "hello from a passing case\nok\n")) << direct.out;
  // MARROWVALE_TEST_NOCAPTURE has the same effect as --no-capture.
  auto env = run({"alpha::passes_with_output"}, {{"MARROWVALE_TEST_NOCAPTURE", "1"}});
  EXPECT_TRUE(contains(env.out, "hello from a passing case"));

  // MARROWVALE_TEST_TIME_UNIT sets the unit thresholds low enough that epsilon::slow goes past
  // them and fails under --ensure-time, reported with its time.
  auto timed = run({"-Z", "unstable-options", "--ensure-time", "--report-time", "--test-threads",
                    "1", "epsilon::slow"},
                   {{"MARROWVALE_TEST_UNSTABLE", "1"}, {"MARROWVALE_TEST_TIME_UNIT", "10,50"}});
  EXPECT_EQ(timed.status, 101);
  EXPECT_TRUE(contains(timed.out, "test epsilon::slow ... FAILED (time limit exceeded) <0."))
      << timed.out;
  // Time failures get a section of their own.
  EXPECT_TRUE(contains(timed.out, "\nfailures (time limit exceeded):\n"));
  // The terse form shows a time failure as a plain FAILED line.
  auto terse = run({"-Z", "unstable-options", "--ensure-time", "-q", "epsilon::slow"},
                   {{"MARROWVALE_TEST_UNSTABLE", "1"}, {"MARROWVALE_TEST_TIME_UNIT", "10,50"}});
  EXPECT_EQ(terse.status, 101);
  EXPECT_TRUE(contains(terse.out, "\nepsilon::slow --- FAILED\n")) << terse.out;
}

// Only the test NAME ... lines are compared, in output order, which on one thread is the run
// order.
TEST(Harness, ShuffleIsDeterminedBySeed) {
  auto order = [](const std::string& out) {
    std::vector<std::string> names;
    for (const auto& l : lines(out)) {
      if (l.starts_with("test ") && l.find(" ... ") != std::string::npos) names.push_back(l);
    }
    return names;
  };
  const std::map<std::string, std::string> env{{"MARROWVALE_TEST_UNSTABLE", "1"},
                                               {"HARNESS_SAMPLE_SET", "many"}};
  auto a = run({"-Z", "unstable-options", "--shuffle-seed", "42", "--test-threads", "1"}, env);
  auto b = run({"-Z", "unstable-options", "--shuffle-seed", "42", "--test-threads", "1"}, env);
  auto c = run({"-Z", "unstable-options", "--shuffle-seed", "43", "--test-threads", "1"}, env);
  EXPECT_TRUE(contains(a.out, "\nrunning 200 tests (shuffle seed: 42)\n"));
  // The same seed gives the same order, and a different seed gives a different order of the 200
  // cases.
  EXPECT_EQ(order(a.out), order(b.out));
  EXPECT_NE(order(a.out), order(c.out));
  // --shuffle without a seed still prints the seed it picked.
  auto chosen = run({"-Z", "unstable-options", "--shuffle", "--test-threads", "1"}, env);
  EXPECT_TRUE(contains(chosen.out, "(shuffle seed: "));
}

// Four sleeping cases on two threads. The elapsed time is only printed for a reader; the checks
// are on the status and the pass count.
TEST(Harness, ParallelRunsOverlap) {
  const auto start = std::chrono::steady_clock::now();
  auto r = run({"--test-threads", "2"}, {{"HARNESS_SAMPLE_SET", "sleepers"}});
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 0);
  std::printf("four one-second cases on two threads took %.2f s\n", secs);
  EXPECT_TRUE(contains(r.out, "4 passed"));
}

TEST(Harness, LeavesNoChildBehind) {
  // A marker in the arguments tells this run's processes (the runner and its
  // case children share its command line) from those of other tests.
  const std::string marker = "no-such-case-marker-" + std::to_string(::getpid());
  // The marker is passed as a skip value that matches no case, so it only tags the command line;
  // the mixed set has failing cases, hence 101.
  auto r = run({"--test-threads", "4", "--skip", marker});
  EXPECT_EQ(r.status, 101);
  // "[n]o-such..." matches the marker but not the shell that runs pgrep.
  const std::string cmd = "pgrep -f -- '[n]" + marker.substr(1) + "' >/dev/null";
  // pgrep exits with a nonzero status when no process matches, so any runner or case process still
  // around would fail this check.
  EXPECT_NE(std::system(cmd.c_str()), 0);
}

// Ignored cases get their full line both when the run is serial and when it is parallel.
TEST(Harness, IgnoredCasesGetTheirLineAtAnyThreadCount) {
  for (const char* threads : {"1", "2"}) {
    auto r = run({"--test-threads", threads, "gamma"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "\ntest gamma::ignored_plain ... ignored\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\ntest gamma::ignored_with_message ... ignored, not today\n"))
        << r.out;
  }
}

// Each row runs once with stdout on /dev/full and once on a pipe nobody reads; both must end with
// 101 and the same error line carrying the errno text.
TEST(Harness, OutputErrorsEndTheRunWith101) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Row {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const Row rows[] = {
      {{"--list"}, {}},
      {{"--list", "-q"}, {}},
      {{"-Z", "unstable-options", "--list", "--format", "json"}, kUnstable},
      {{"alpha::passes"}, {}},
      {{"-Z", "unstable-options", "--format", "junit", "alpha::passes"}, kUnstable},
  };
  for (const auto& row : rows) {
    Launch to_full;
    to_full.stdout_path = "/dev/full";
    // The output is lost, so only the status and stderr are checked.
    auto r = run(row.args, row.env, to_full);
    EXPECT_EQ(r.status, 101) << row.args[0];
    EXPECT_EQ(r.err, "error: io error when listing tests: No space left on device (os error 28)\n")
        << row.args[0];
    // A reader that is gone (`| head`) is reported the same way, not a SIGPIPE death.
    Launch to_closed_pipe;
    to_closed_pipe.closed_pipe = true;
    r = run(row.args, row.env, to_closed_pipe);
    EXPECT_EQ(r.status, 101) << row.args[0];
    EXPECT_EQ(r.err, "error: io error when listing tests: Broken pipe (os error 32)\n")
        << row.args[0];
  }
}

TEST(Harness, DefaultThreadCountFollowsTheAffinityMask) {
  // On one available processor cases run one at a time, so a case's uncaptured
  // output lands after its "test NAME ... " line instead of before it.
  Launch pinned;
  pinned.one_processor = true;
  auto r = run({"--no-capture", "alpha::passes_with_output"}, {}, pinned);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "test alpha::passes_with_output ... hello from a passing case\nok\n"))
      << r.out;
}

// Walks the help text from the Options: line, finding each row's head in order. Help texts must
// all start in one column, taken from the first option whose help shares its line.
TEST(Harness, UsageListsEveryOptionInOrderWithItsHelpInOneColumn) {
  struct Row {
    std::string head;  // names and hint as the option's line shows them
    std::string help;  // the documented help text; empty where only its sense is given
  };
  const Row rows[] = {
      {"--include-ignored", "Run ignored and not ignored tests"},
      {"--ignored", "Run only ignored tests"},
      {"--force-run-in-process", ""},
      {"--exclude-should-panic", ""},
      {"--test", "Run tests and not benchmarks"},
      {"--bench", "Run benchmarks instead of tests"},
      {"--list", "List all tests and benchmarks"},
      {"--fail-fast", "Don't start new tests after the first failure"},
      {"-h, --help", "Display this message"},
      {"-V, --version", "Print the program's name and version"},
      {"--logfile PATH", "Write logs to the specified file (deprecated)"},
      {"--no-capture", "don't capture stdout/stderr of each task, allow printing directly"},
      {"--test-threads n_threads", "Number of threads used for running tests in parallel"},
      {"--skip FILTER",
       "Skip tests whose names contain FILTER (this flag can be used multiple times)"},
      {"-q, --quiet",
       "Display one character per test instead of one line. Alias to --format=terse"},
      {"--exact", "Exactly match filters rather than by substring"},
      {"--color auto|always|never", ""},
      {"--format pretty|terse|json|junit", ""},
      {"--show-output", "Show captured stdout of successful tests"},
      {"-Z unstable-options", ""},
      {"--report-time", ""},
      {"--ensure-time", ""},
      {"--shuffle", "Run tests in random order"},
      {"--shuffle-seed SEED",
       "Run tests in random order; seed the random number generator with SEED"},
  };
  const auto usage = lines(run({"--help"}).out);
  const auto options_at = std::ranges::find(usage, "Options:");
  ASSERT_NE(options_at, usage.end());
  // at only moves forward, so a head that appears before the previous one is reported as missing
  // or out of order.
  std::size_t at = static_cast<std::size_t>(options_at - usage.begin()) + 1;
  std::optional<std::size_t> column;  // where help texts start, taken from the first option
  for (const auto& row : rows) {
    // The next line whose text starts with this option's head.
    for (; at < usage.size(); ++at) {
      const auto& l = usage[at];
      const auto text = l.find_first_not_of(' ');
      // The head must be followed by a space or the end of the line, so that --test does not match
      // the --test-threads line.
      if (text != std::string::npos && l.compare(text, row.head.size(), row.head) == 0 &&
          (l.size() == text + row.head.size() || l[text + row.head.size()] == ' '))
        break;
    }
    ASSERT_LT(at, usage.size()) << "missing or out of order: " << row.head;
    std::string line = usage[at];
    const std::size_t head_end = line.find(row.head) + row.head.size();
    if (line.size() == head_end) {
      // A head too long for its column puts the help on the next line.
      ASSERT_LT(at + 1, usage.size()) << row.head;
      line = usage[++at];
      // A help text on its own line must start in the same column as the others.
      EXPECT_EQ(line.find_first_not_of(' '), column) << row.head;
    } else {
      const std::size_t help_at = line.find_first_not_of(' ', head_end);
      // At least one space must separate a head from its help.
      EXPECT_GT(help_at, head_end) << "no gap after " << row.head;
      if (!column) column = help_at;
      EXPECT_EQ(help_at, column) << row.head;
    }
    // The help is whatever lies from the column on; rows with an empty help only require that some
    // text is there.
    const std::string help = column && *column < line.size() ? line.substr(*column) : "";
    EXPECT_FALSE(help.empty()) << row.head;
    if (!row.help.empty()) {
      EXPECT_EQ(help, row.help) << row.head;
    }
    // Moves past the matched line, so the search for the next head starts after it.
    ++at;
  }
}

// The version is printed even alongside an invalid --test-threads 0, and stderr stays empty.
TEST(Harness, VersionNamesTheProgramAndRunsNothing) {
  for (const char* flag : {"--version", "-V"}) {
    // Like --help, it answers before the other options are checked.
    auto r = run({flag, "--test-threads", "0", "alpha"});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "harness_sample 9.8.7-sample\n") << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
  Launch named;
  named.argv0 = "/some/where/renamed-runner";
  EXPECT_EQ(run({"-V"}, {}, named).out, "renamed-runner 9.8.7-sample\n");
  // --version takes no argument, so =yes is an option error.
  EXPECT_EQ(run({"--version=yes"}).status, 101);
}

// A given program name appears as it is in the usage line, and an empty one is shown as "...".
TEST(Harness, UsageNamesTheProgramOrDotsWithoutOne) {
  const std::pair<std::string, std::string> rows[] = {{"./sample", "./sample"}, {"", "..."}};
  for (const auto& [argv0, shown] : rows) {
    Launch named;
    named.argv0 = argv0;
    auto r = run({"--help"}, {}, named);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Usage: " + shown + " [OPTIONS] [FILTERS...]\n")) << r.out;
  }
}
