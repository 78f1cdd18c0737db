#include "options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <map>

namespace harness::detail {

namespace {

struct OptSpec {
  const char* short_name;  // "" when none
  const char* long_name;
  const char* hint;  // "" for flags
  const char* help;
  bool repeatable = false;
};

// In the order the usage text lists them.
const OptSpec kOptions[] = {
    {"", "include-ignored", "", "Run ignored and not ignored tests"},
    {"", "ignored", "", "Run only ignored tests"},
    {"", "force-run-in-process", "",
     "Run cases inside the runner's own process even in builds that abort on failure "
     "(experimental; no effect in this build)"},
    {"", "exclude-should-panic", "",
     "Leave out the cases that are expected to fail (experimental)"},
    {"", "test", "", "Run tests and not benchmarks"},
    {"", "bench", "", "Run benchmarks instead of tests"},
    {"", "list", "", "List all tests and benchmarks"},
    {"", "fail-fast", "", "Don't start new tests after the first failure"},
    {"h", "help", "", "Display this message"},
    {"", "logfile", "PATH", "Write logs to the specified file (deprecated)"},
    {"", "no-capture", "", "don't capture stdout/stderr of each task, allow printing directly"},
    {"", "nocapture", "", "Deprecated, use `--no-capture`"},
    {"", "test-threads", "n_threads", "Number of threads used for running tests in parallel"},
    {"", "skip", "FILTER",
     "Skip tests whose names contain FILTER (this flag can be used multiple times)", true},
    {"q", "quiet", "",
     "Display one character per test instead of one line. Alias to --format=terse"},
    {"", "exact", "", "Exactly match filters rather than by substring"},
    {"", "color", "auto|always|never",
     "Configure coloring of output: auto = colorize if stdout is a tty and tests are run serially "
     "(default); "
     "always = always colorize output; never = never colorize output"},
    {"", "format", "pretty|terse|json|junit",
     "Configure formatting of output: pretty = print verbose output; terse = display one character "
     "per test; "
     "json = output a json document (experimental); junit = output a JUnit document "
     "(experimental)"},
    {"", "show-output", "", "Show captured stdout of successful tests"},
    {"Z", "", "unstable-options",
     "Enable experimental options: unstable-options = Allow use of experimental features"},
    {"", "report-time", "",
     "Show execution time of each test (experimental). Threshold values for colorized output can "
     "be configured "
     "via MARROWVALE_TEST_TIME_UNIT, MARROWVALE_TEST_TIME_INTEGRATION and "
     "MARROWVALE_TEST_TIME_DOCTEST "
     "environment variables as 'WARN_TIME,CRITICAL_TIME' in milliseconds"},
    {"", "ensure-time", "",
     "Treat excess of the test execution time limit as error (experimental). Threshold values for "
     "this option "
     "can be configured via the same environment variables as --report-time"},
    {"", "shuffle", "", "Run tests in random order"},
    {"", "shuffle-seed", "SEED",
     "Run tests in random order; seed the random number generator with SEED"},
};

const OptSpec* find_long(std::string_view name) {
  for (const auto& o : kOptions) {
    // "-Z" has no long name; "--=VALUE" must not reach it.
    if (*o.long_name && name == o.long_name) return &o;
  }
  return nullptr;
}

const OptSpec* find_short(char c) {
  for (const auto& o : kOptions) {
    if (o.short_name[0] == c && o.short_name[1] == '\0') return &o;
  }
  return nullptr;
}

// The option's identity for "given more than once": its long name, or its short one.
std::string key_of(const OptSpec& o) {
  return *o.long_name ? o.long_name : o.short_name;
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range)
    return std::unexpected("number too large to fit in target type");
  if (ec != std::errc() || p != s.data() + s.size())
    return std::unexpected("invalid digit found in string");
  return v;
}

std::expected<TimeThreshold, std::string> parse_threshold(const char* var, const char* value) {
  const std::string_view v(value);
  const auto comma = v.find(',');
  if (comma == std::string_view::npos || v.find(',', comma + 1) != std::string_view::npos) {
    return std::unexpected(fmt::format(
        "Duration variable {} expected to have 2 numbers separated by comma, but got {}", var, v));
  }
  auto warn = parse_number(v.substr(0, comma));
  auto crit = parse_number(v.substr(comma + 1));
  if (!warn) {
    return std::unexpected(
        fmt::format("Duration value in variable {} is expected to be a number, but got {}", var,
                    v.substr(0, comma)));
  }
  if (!crit) {
    return std::unexpected(
        fmt::format("Duration value in variable {} is expected to be a number, but got {}", var,
                    v.substr(comma + 1)));
  }
  if (*warn > *crit) {
    return std::unexpected(fmt::format(
        "Duration variable {}: the warning time {} must not exceed the critical time {}", var,
        *warn, *crit));
  }
  return TimeThreshold{*warn, *crit};
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args,
                                                  GetEnv getenv) {
  Options opts;
  opts.program = args.empty() || args[0].empty() ? "..." : std::string(args[0]);
  std::map<std::string, std::vector<std::string>> given;  // option key -> values ("" for flags)

  bool options_done = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (options_done || a.size() < 2 || a[0] != '-') {
      opts.filters.emplace_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    const OptSpec* option = nullptr;
    std::optional<std::string> inline_value;
    std::string shown;
    if (a.starts_with("--")) {
      std::string_view name = a.substr(2);
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        inline_value = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
      }
      shown = std::string(name);
      option = find_long(name);
    } else {
      shown = std::string(1, a[1]);
      option = find_short(a[1]);
      if (a.size() > 2) {
        if (option == nullptr || !*option->hint) {
          // Grouped short flags ("-qh") are not supported; report the first unknown part.
          if (option != nullptr)
            return std::unexpected(fmt::format("Option '{}' does not take an argument", shown));
        } else {
          inline_value = std::string(a.substr(2));
        }
      }
    }
    if (option == nullptr) return std::unexpected(fmt::format("Unrecognized option: '{}'", shown));
    const std::string key = key_of(*option);
    std::string value;
    if (*option->hint) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        value = std::string(args[++i]);
      } else {
        return std::unexpected(fmt::format("Argument to option '{}' missing", shown));
      }
    } else if (inline_value) {
      return std::unexpected(fmt::format("Option '{}' does not take an argument", shown));
    }
    auto& slot = given[key];
    if (!slot.empty() && !option->repeatable)
      return std::unexpected(fmt::format("Option '{}' given more than once", key));
    slot.push_back(std::move(value));
  }

  auto has = [&](const char* key) { return given.contains(key); };
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto it = given.find(key);
    if (it == given.end()) return std::nullopt;
    return it->second.front();
  };

  opts.help = has("help");
  if (opts.help) return opts;

  bool unstable = false;
  if (auto z = value("Z")) {
    if (getenv("MARROWVALE_TEST_UNSTABLE") == nullptr) {
      return std::unexpected(
          "the option `Z` is accepted only by builds that allow experimental features "
          "(set MARROWVALE_TEST_UNSTABLE to allow it)");
    }
    if (*z != "unstable-options") return std::unexpected("Unrecognized option to `Z`");
    unstable = true;
  }
  auto gated = [&](const char* key, const char* kind) -> std::optional<std::string> {
    if (has(key) && !unstable) {
      return fmt::format(
          "The \"{}\" {} is accepted only with experimental features enabled by -Z "
          "unstable-options",
          key, kind);
    }
    return std::nullopt;
  };
  for (auto [key, kind] : {std::pair{"force-run-in-process", "flag"},
                           {"exclude-should-panic", "flag"},
                           {"fail-fast", "flag"},
                           {"report-time", "flag"},
                           {"ensure-time", "flag"},
                           {"shuffle", "flag"},
                           {"shuffle-seed", "option"}}) {
    if (auto err = gated(key, kind)) return std::unexpected(*err);
  }

  if (has("include-ignored") && has("ignored")) {
    return std::unexpected("the options --include-ignored and --ignored are mutually exclusive");
  }
  opts.run_ignored = has("ignored")           ? RunIgnored::Only
                     : has("include-ignored") ? RunIgnored::Yes
                                              : RunIgnored::No;
  opts.force_run_in_process = has("force-run-in-process");
  opts.exclude_should_panic = has("exclude-should-panic");
  opts.fail_fast = has("fail-fast");
  opts.report_time = has("report-time");
  opts.ensure_time = has("ensure-time");
  opts.list = has("list");
  opts.bench = has("bench");
  opts.test = has("test");
  opts.exact = has("exact");
  opts.show_output = has("show-output");
  if (auto it = given.find("skip"); it != given.end()) opts.skip = it->second;
  opts.logfile = value("logfile");
  if (opts.logfile) opts.warnings.push_back("warning: `--logfile` is deprecated");

  const char* nocapture_env = getenv("MARROWVALE_TEST_NOCAPTURE");
  opts.nocapture = has("no-capture") || has("nocapture") ||
                   (nocapture_env != nullptr && std::string_view(nocapture_env) != "0");

  if (auto t = value("test-threads")) {
    auto n = parse_number(*t);
    if (!n)
      return std::unexpected(
          fmt::format("argument for --test-threads must be a number > 0 (error: {})", n.error()));
    if (*n == 0) return std::unexpected("argument for --test-threads must not be 0");
    opts.test_threads = static_cast<std::size_t>(*n);
  }

  if (auto s = value("shuffle-seed")) {
    auto n = parse_number(*s);
    if (!n)
      return std::unexpected(
          fmt::format("argument for --shuffle-seed must be a number (error: {})", n.error()));
    opts.shuffle_seed = *n;
  }
  opts.shuffle = has("shuffle") || opts.shuffle_seed.has_value();
  if (unstable && !opts.shuffle) {
    if (const char* env = getenv("MARROWVALE_TEST_SHUFFLE");
        env != nullptr && std::string_view(env) != "0") {
      opts.shuffle = true;
    }
  }
  if (unstable && !opts.shuffle_seed) {
    if (const char* env = getenv("MARROWVALE_TEST_SHUFFLE_SEED")) {
      auto n = parse_number(env);
      if (!n)
        return std::unexpected(
            fmt::format("MARROWVALE_TEST_SHUFFLE_SEED is `{}`, should be a number.", env));
      opts.shuffle_seed = *n;
      opts.shuffle = true;
    }
  }

  if (has("quiet")) opts.format = Format::Terse;
  if (auto f = value("format")) {
    if (*f == "pretty") {
      opts.format = Format::Pretty;
    } else if (*f == "terse") {
      opts.format = Format::Terse;
    } else if (*f == "json" || *f == "junit") {
      if (!unstable) {
        return std::unexpected(
            fmt::format("The \"{}\" format is accepted only with experimental features enabled by "
                        "-Z unstable-options",
                        *f));
      }
      opts.format = *f == "json" ? Format::Json : Format::Junit;
    } else {
      return std::unexpected(
          fmt::format("argument for --format must be pretty, terse, json or junit (was {})", *f));
    }
  }
  if (auto c = value("color")) {
    if (*c == "auto") {
      opts.color = Color::Auto;
    } else if (*c == "always") {
      opts.color = Color::Always;
    } else if (*c == "never") {
      opts.color = Color::Never;
    } else {
      return std::unexpected(
          fmt::format("argument for --color must be auto, always, or never (was {})", *c));
    }
  }

  // The setting stands in for --test-threads only; given the option, it is not read.
  if (const char* env = opts.test_threads ? nullptr : getenv("MARROWVALE_TEST_THREADS")) {
    auto n = parse_number(env);
    if (!n || *n == 0) {
      return std::unexpected(
          fmt::format("MARROWVALE_TEST_THREADS is `{}`, should be a positive integer.", env));
    }
    opts.test_threads = static_cast<std::size_t>(*n);
  }

  if (opts.report_time || opts.ensure_time) {
    for (auto [var, slot] : {std::pair{"MARROWVALE_TEST_TIME_UNIT", &opts.unit_time},
                             {"MARROWVALE_TEST_TIME_INTEGRATION", &opts.integration_time},
                             {"MARROWVALE_TEST_TIME_DOCTEST", &opts.doc_time}}) {
      if (const char* env = getenv(var)) {
        auto t = parse_threshold(var, env);
        if (!t) return std::unexpected(t.error());
        *slot = *t;
      }
    }
  }
  return opts;
}

namespace {
constexpr std::size_t kHelpColumn = 40;
constexpr std::size_t kMinGap = 2;
}  // namespace

std::string usage(std::string_view program) {
  std::string out = fmt::format("Usage: {} [OPTIONS] [FILTERS...]\n\nOptions:\n", program);
  for (const auto& o : kOptions) {
    std::string left =
        *o.short_name ? fmt::format("    -{}", o.short_name) : std::string("        ");
    if (*o.long_name) left += fmt::format("{}--{}", *o.short_name ? ", " : "", o.long_name);
    if (*o.hint) left += fmt::format(" {}", o.hint);
    // A head that leaves no gap before the help column puts its help on the next line.
    if (left.size() + kMinGap > kHelpColumn) {
      out += left + '\n';
      left.clear();
    }
    out += fmt::format("{:<{}}{}\n", left, kHelpColumn, o.help);
  }
  out += R"(
The FILTER string is tested against the name of all tests, and only those
tests whose names contain the filter are run. Multiple filter strings may
be passed, which will run all tests matching any of the filters.

By default, all tests are run in parallel. This can be altered with the
--test-threads flag or the MARROWVALE_TEST_THREADS environment variable
when running tests (set it to 1).

By default, the tests are run in alphabetical order. Use --shuffle or set
MARROWVALE_TEST_SHUFFLE to run the tests in random order. Pass the generated
"shuffle seed" to --shuffle-seed (or set MARROWVALE_TEST_SHUFFLE_SEED) to run
the tests in the same order again. Note that --shuffle and --shuffle-seed do
not affect whether the tests are run in parallel.

All tests have their standard output and standard error captured by default.
This can be overridden with the --no-capture flag or setting the
MARROWVALE_TEST_NOCAPTURE environment variable to a value other than "0".
Logging is not captured by default.

Test Attributes:

    A case is an entry of the static case list the program hands to the
    harness; its descriptor says how it is treated:
    kind UnitTest         - a case declared beside the code it checks;
                            its descriptor names the source and position.
    benchmarks            - none in this program; --bench finds nothing to run.
    should_fail = Yes     - the case passes only if it raises the failure
                            signal; with YesWithMessage the failure text must
                            contain the expected message.
    ignore = true         - the case is not run unless --ignored or
                            --include-ignored is given; the ignore message,
                            if any, is shown in the report.
)";
  return out;
}

}  // namespace harness::detail
