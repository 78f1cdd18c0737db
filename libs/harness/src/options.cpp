/*
 * Parses the test runner's command line and environment into Options and renders the usage text,
 * both driven by the one kOptions table. scan sorts the arguments into filters and per-entry value
 * lists, refusing unknown, malformed or repeated options. parse_options then applies them in
 * stages: help and version first, returning early, then -Z, then the gate and exclusivity checks,
 * then the remaining options, then environment variables for the options left absent, and last the
 * time thresholds that depend on the flags just applied. Each entry's fill function turns one
 * value into fields of Options or refuses it with a message.
 */
#include "options.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <iterator>

namespace harness::detail {

namespace {

// Declared ahead because Source holds a reference to an entry, while the Fill type that
// OptionEntry uses takes a Source.
struct OptionEntry;

// Where a value comes from: the command line (env null) or an environment variable.
struct Source {
  // The entry whose value is being filled; fill functions name it in their messages by its short
  // or long name.
  const OptionEntry& option;
  const char* env;
  // parse_options passes false while the help and -Z stages are filled, and the computed value for
  // everything after.
  bool unstable;  // -Z unstable-options was given
  // Handed on so that unstable_options can look up its allowing variable through the same lookup
  // the caller supplied.
  GetEnv getenv;
};

// Fills the option's field from its value ("" for a flag on the command line).
using Fill = std::expected<void, std::string> (*)(Options&, std::string_view value, const Source&);

// Whether the option needs -Z unstable-options, and what the refusal calls it.
enum class Gate { None, Flag, Option };

// When an option is applied: help before anything is checked, -Z before the
// gates, the rest after them.
enum class Stage { Help, Unstable, Normal };

// One row of the table: the names, how its value is filled and checked, and when it is applied.
struct OptionEntry {
  std::string_view short_name = {};  // "" when none
  std::string_view long_name = {};   // "" when none
  // A non-empty hint is what makes scan_option take a value; for -Z the hint is also the only
  // value accepted.
  std::string_view hint = {};        // "" for flags
  std::string_view help = {};
  Fill fill = nullptr;
  Gate gate = Gate::None;
  const char* env = nullptr;  // read when the option is absent (gated: only with -Z)
  // Without this a second occurrence is refused as given more than once.
  bool repeatable = false;
  bool exclusive = false;  // at most one exclusive option may be given
  // Selects which fill_stage pass applies the option.
  Stage stage = Stage::Normal;
};

// Declared ahead for the fill functions; defined with the other parsers below.
std::expected<std::uint64_t, std::string> parse_number(std::string_view s);

// Example: gated_error("json", "format") says the "json" format is accepted only with experimental
// features enabled by -Z unstable-options.
std::string gated_error(std::string_view name, std::string_view kind) {
  return fmt::format(
      "The \"{}\" {} is accepted only with experimental features enabled by -Z unstable-options",
      name, kind);
}

// A flag, or an environment setting with any value but "0".
template <bool Options::*Field>
std::expected<void, std::string> flag(Options& o, std::string_view value, const Source& src) {
  // From the command line the value is "" and env is null, so the field is set; from the
  // environment "0" leaves the field as it was and anything else, even "", sets it. No path ever
  // clears a field.
  if (src.env == nullptr || value != "0") o.*Field = true;
  return {};
}

// Ignores the value and stores a fixed constant, as --ignored, --include-ignored and -q do.
template <auto Field, auto Value>
std::expected<void, std::string> set(Options& o, std::string_view, const Source&) {
  o.*Field = Value;
  return {};
}

std::expected<void, std::string> append_skip(Options& o, std::string_view value, const Source&) {
  // The option is repeatable, so each --skip value is kept, in command-line order.
  o.skip.emplace_back(value);
  return {};
}

std::expected<void, std::string> logfile(Options& o, std::string_view value, const Source& src) {
  // Stores the path and queues a deprecation warning naming the option; the value is not otherwise
  // checked.
  o.logfile = std::string(value);
  o.warnings.push_back(fmt::format("warning: `--{}` is deprecated", src.option.long_name));
  return {};
}

std::expected<void, std::string> unstable_options(Options&, std::string_view value,
                                                  const Source& src) {
  constexpr const char* kAllow = "MARROWVALE_TEST_UNSTABLE";
  // The allowing variable is checked before the value, so without it even a correct "-Z
  // unstable-options" is refused.
  if (src.getenv(kAllow) == nullptr) {
    return std::unexpected(fmt::format(
        "the option `{}` is accepted only by builds that allow experimental features (set {} to "
        "allow it)",
        src.option.short_name, kAllow));
  }
  // Only the hint text itself is accepted: "-Z foo" gives "Unrecognized option to" followed by Z.
  if (value != src.option.hint)
    return std::unexpected(fmt::format("Unrecognized option to `{}`", src.option.short_name));
  return {};
}

std::expected<void, std::string> test_threads(Options& o, std::string_view value,
                                              const Source& src) {
  // Messages differ by source: an environment value names the variable, a command-line one names
  // the option and the parse error; zero is refused either way, e.g. MARROWVALE_TEST_THREADS=0
  // reports that it should be a positive integer.
  auto n = parse_number(value);
  if (src.env != nullptr) {
    if (!n || *n == 0)
      return std::unexpected(
          fmt::format("{} is `{}`, should be a positive integer.", src.env, value));
  } else if (!n) {
    return std::unexpected(fmt::format("argument for --{} must be a number > 0 (error: {})",
                                       src.option.long_name, n.error()));
  } else if (*n == 0) {
    return std::unexpected(fmt::format("argument for --{} must not be 0", src.option.long_name));
  }
  o.test_threads = static_cast<std::size_t>(*n);
  return {};
}

std::expected<void, std::string> shuffle_seed(Options& o, std::string_view value,
                                              const Source& src) {
  // Any unsigned 64-bit number is accepted, 0 included.
  auto n = parse_number(value);
  if (!n) {
    if (src.env != nullptr)
      return std::unexpected(fmt::format("{} is `{}`, should be a number.", src.env, value));
    return std::unexpected(fmt::format("argument for --{} must be a number (error: {})",
                                       src.option.long_name, n.error()));
  }
  o.shuffle_seed = *n;
  // A seed alone turns shuffling on, so --shuffle need not also be given.
  o.shuffle = true;
  return {};
}

std::expected<void, std::string> format(Options& o, std::string_view value, const Source& src) {
  static constexpr std::pair<std::string_view, Format> kFormats[] = {{"pretty", Format::Pretty},
                                                                     {"terse", Format::Terse},
                                                                     {"json", Format::Json},
                                                                     {"junit", Format::Junit}};
  // Names match exactly and by case, so "JSON" falls through to the final error; format has no
  // environment variable, so src.unstable here reflects -Z on the command line.
  for (auto [name, f] : kFormats) {
    if (value != name) continue;
    // The machine-readable formats are experimental.
    if ((f == Format::Json || f == Format::Junit) && !src.unstable)
      return std::unexpected(gated_error(name, "format"));
    o.format = f;
    return {};
  }
  return std::unexpected(fmt::format("argument for --{} must be {} (was {})", src.option.long_name,
                                     "pretty, terse, json or junit", value));
}

std::expected<void, std::string> color(Options& o, std::string_view value, const Source& src) {
  static constexpr std::pair<std::string_view, Color> kColors[] = {
      {"auto", Color::Auto}, {"always", Color::Always}, {"never", Color::Never}};
  // Exact, case-sensitive matching as for --format; no value here is gated.
  for (auto [name, c] : kColors) {
    if (value == name) {
      o.color = c;
      return {};
    }
  }
  return std::unexpected(fmt::format("argument for --{} must be {} (was {})", src.option.long_name,
                                     "auto, always, or never", value));
}

// In the order the usage text lists them.
const OptionEntry kOptions[] = {
    {.long_name = "include-ignored",
     .help = "Run ignored and not ignored tests",
     .fill = set<&Options::run_ignored, RunIgnored::Yes>,
     .exclusive = true},
    {.long_name = "ignored",
     .help = "Run only ignored tests",
     .fill = set<&Options::run_ignored, RunIgnored::Only>,
     .exclusive = true},
    {.long_name = "force-run-in-process",
     .help = "Run cases inside the runner's own process even in builds that abort on failure "
             "(experimental; no effect in this build)",
     .fill = flag<&Options::force_run_in_process>,
     .gate = Gate::Flag},
    {.long_name = "exclude-should-panic",
     .help = "Leave out the cases that are expected to fail (experimental)",
     .fill = flag<&Options::exclude_should_panic>,
     .gate = Gate::Flag},
    {.long_name = "test", .help = "Run tests and not benchmarks", .fill = flag<&Options::test>},
    {.long_name = "bench",
     .help = "Run benchmarks instead of tests",
     .fill = flag<&Options::bench>},
    {.long_name = "list", .help = "List all tests and benchmarks", .fill = flag<&Options::list>},
    {.long_name = "fail-fast",
     .help = "Don't start new tests after the first failure",
     .fill = flag<&Options::fail_fast>,
     .gate = Gate::Flag},
    {.short_name = "h",
     .long_name = "help",
     .help = "Display this message",
     .fill = flag<&Options::help>,
     .stage = Stage::Help},
    {.short_name = "V",
     .long_name = "version",
     .help = "Print the program's name and version",
     .fill = flag<&Options::version>,
     .stage = Stage::Help},
    {.long_name = "logfile",
     .hint = "PATH",
     .help = "Write logs to the specified file (deprecated)",
     .fill = logfile},
    {.long_name = "no-capture",
     .help = "don't capture stdout/stderr of each task, allow printing directly",
     .fill = flag<&Options::nocapture>,
     .env = "MARROWVALE_TEST_NOCAPTURE"},
    {.long_name = "nocapture",
     .help = "Deprecated, use `--no-capture`",
     .fill = flag<&Options::nocapture>},
    {.long_name = "test-threads",
     .hint = "n_threads",
     .help = "Number of threads used for running tests in parallel",
     .fill = test_threads,
     .env = "MARROWVALE_TEST_THREADS"},
    {.long_name = "skip",
     .hint = "FILTER",
     .help = "Skip tests whose names contain FILTER (this flag can be used multiple times)",
     .fill = append_skip,
     .repeatable = true},
    {.short_name = "q",
     .long_name = "quiet",
     .help = "Display one character per test instead of one line. Alias to --format=terse",
     .fill = set<&Options::format, Format::Terse>},
    {.long_name = "exact",
     .help = "Exactly match filters rather than by substring",
     .fill = flag<&Options::exact>},
    {.long_name = "color",
     .hint = "auto|always|never",
     .help = "Configure coloring of output: auto = colorize if stdout is a tty and tests are run "
             "serially (default); always = always colorize output; never = never colorize output",
     .fill = color},
    {.long_name = "format",
     .hint = "pretty|terse|json|junit",
     .help = "Configure formatting of output: pretty = print verbose output; terse = display one "
             "character per test; json = output a json document (experimental); junit = output a "
             "JUnit document (experimental)",
     .fill = format},
    {.long_name = "show-output",
     .help = "Show captured stdout of successful tests",
     .fill = flag<&Options::show_output>},
    {.short_name = "Z",
     .hint = "unstable-options",
     .help = "Enable experimental options: unstable-options = Allow use of experimental features",
     .fill = unstable_options,
     .stage = Stage::Unstable},
    {.long_name = "report-time",
     .help = "Show execution time of each test (experimental). Threshold values for colorized "
             "output can be configured via MARROWVALE_TEST_TIME_UNIT, "
             "MARROWVALE_TEST_TIME_INTEGRATION and MARROWVALE_TEST_TIME_DOCTEST environment "
             "variables as 'WARN_TIME,CRITICAL_TIME' in milliseconds",
     .fill = flag<&Options::report_time>,
     .gate = Gate::Flag},
    {.long_name = "ensure-time",
     .help = "Treat excess of the test execution time limit as error (experimental). Threshold "
             "values for this option can be configured via the same environment variables as "
             "--report-time",
     .fill = flag<&Options::ensure_time>,
     .gate = Gate::Flag},
    {.long_name = "shuffle",
     .help = "Run tests in random order",
     .fill = flag<&Options::shuffle>,
     .gate = Gate::Flag,
     .env = "MARROWVALE_TEST_SHUFFLE"},
    {.long_name = "shuffle-seed",
     .hint = "SEED",
     .help = "Run tests in random order; seed the random number generator with SEED",
     .fill = shuffle_seed,
     .gate = Gate::Option,
     .env = "MARROWVALE_TEST_SHUFFLE_SEED"},
};

// A linear search of the table; the first entry whose long name matches wins.
const OptionEntry* find_long(std::string_view name) {
  for (const auto& o : kOptions) {
    // "-Z" has no long name; "--=VALUE" must not reach it.
    if (!o.long_name.empty() && name == o.long_name) return &o;
  }
  return nullptr;
}

// Only h, V, q and Z have short names in the table.
const OptionEntry* find_short(char c) {
  for (const auto& o : kOptions) {
    if (o.short_name.size() == 1 && o.short_name[0] == c) return &o;
  }
  return nullptr;
}

// The option's identity for "given more than once": its long name, or its short one.
std::string_view key_of(const OptionEntry& o) {
  // E.g. "-Z" given twice is reported under the name Z, "--list" twice under list.
  return o.long_name.empty() ? o.short_name : o.long_name;
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view s) {
  // Examples: "" gives the empty-string error, "12x", "-1", "+5" and " 5" give "invalid digit
  // found in string", and 18446744073709551616 gives "number too large to fit in target type".
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range)
    return std::unexpected("number too large to fit in target type");
  // Trailing characters are an error too, so "4 " fails instead of reading 4.
  if (ec != std::errc() || p != s.data() + s.size())
    return std::unexpected("invalid digit found in string");
  return v;
}

// Needs exactly one comma: "100,200" gives warning 100 and critical 200; "100" and "1,2,3" are
// refused, "200,100" is refused because the warning exceeds the critical time, and equal values
// pass.
std::expected<TimeThreshold, std::string> parse_threshold(const char* var, const char* value) {
  const std::string_view v(value);
  const auto comma = v.find(',');
  if (comma == std::string_view::npos || v.find(',', comma + 1) != std::string_view::npos) {
    return std::unexpected(fmt::format(
        "Duration variable {} expected to have 2 numbers separated by comma, but got {}", var, v));
  }
  // Both halves are parsed first; when both are bad, the warning half's error is the one reported.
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

namespace {

// The values given for each entry of kOptions, by position ("" for a flag).
using Given = std::array<std::vector<std::string>, std::size(kOptions)>;

// One command-line argument that names an option: the entry and its value.
std::expected<void, std::string> scan_option(std::span<const std::string_view> args, std::size_t& i,
                                             Given& given) {
  // Called only for arguments of at least two characters that start with '-' and are not "--", so
  // a[1] always exists.
  const std::string_view a = args[i];
  const OptionEntry* option = nullptr;
  std::optional<std::string> inline_value;
  std::string shown;
  // The long form splits at the first '=', so "--skip=a=b" gives the name skip and the value
  // "a=b".
  if (a.starts_with("--")) {
    std::string_view name = a.substr(2);
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      inline_value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    shown = std::string(name);
    option = find_long(name);
  } else {
    // The short form looks only at the second character; anything after it is an attached value or
    // an error.
    shown = std::string(1, a[1]);
    option = find_short(a[1]);
    if (a.size() > 2) {
      // "-qh" gives "Option 'q' does not take an argument" because q takes no value; "-xy" with an
      // unknown x falls through to the unrecognized-option error below.
      if (option == nullptr || option->hint.empty()) {
        // Grouped short flags ("-qh") are not supported; report the first unknown part.
        if (option != nullptr)
          return std::unexpected(fmt::format("Option '{}' does not take an argument", shown));
      } else {
        // E.g. "-Zunstable-options" gives the value "unstable-options".
        inline_value = std::string(a.substr(2));
      }
    }
  }
  if (option == nullptr) return std::unexpected(fmt::format("Unrecognized option: '{}'", shown));
  std::string value;
  // An option with a value takes the inline one, else consumes the next argument whatever it looks
  // like, so "--skip --list" skips names containing "--list" instead of listing.
  if (!option->hint.empty()) {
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
  // The slot index is the entry's position in kOptions; flags store "", so a non-empty slot means
  // the option was given.
  auto& slot = given[static_cast<std::size_t>(option - std::begin(kOptions))];
  // "--list --list" is refused, while "--skip x --skip=y" leaves x and y; --nocapture and
  // --no-capture are separate entries with separate slots, so both may be given.
  if (!slot.empty() && !option->repeatable)
    return std::unexpected(fmt::format("Option '{}' given more than once", key_of(*option)));
  slot.push_back(std::move(value));
  return {};
}

// Sorts the arguments into filters and option values.
std::expected<Given, std::string> scan(std::span<const std::string_view> args, Options& opts) {
  Given given;
  bool options_done = false;
  // Starts at 1 to leave out the program name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // "-" alone and any argument not starting with '-' are filters; after "--" every argument is a
    // filter, even "--list".
    if (options_done || a.size() < 2 || a[0] != '-') {
      opts.filters.emplace_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (auto r = scan_option(args, i, given); !r) {
      return std::unexpected(r.error());
    }
  }
  return given;
}

// Fills the fields of the options of one stage that were given.
std::expected<void, std::string> fill_stage(Options& opts, const Given& given, Stage stage,
                                            bool unstable, GetEnv getenv) {
  // Applies values in kOptions order, not command-line order: -q comes before --format in the
  // table, so both "-q --format=pretty" and "--format=pretty -q" end with Pretty.
  for (std::size_t i = 0; i < given.size(); ++i) {
    const OptionEntry& option = kOptions[i];
    if (option.stage != stage) continue;
    for (const auto& value : given[i]) {
      // The first refusal stops the pass; fields already filled stay in opts, which parse_options
      // then discards.
      if (auto r = option.fill(opts, value, Source{option, nullptr, unstable, getenv}); !r)
        return r;
    }
  }
  return {};
}

// Gated options need -Z unstable-options; exclusive ones exclude each other.
std::expected<void, std::string> check_combination(const Given& given, bool unstable) {
  std::vector<std::string_view> exclusive;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const OptionEntry& option = kOptions[i];
    if (given[i].empty()) continue;
    // Entries are checked in table order, so the first gated option given is the one reported, by
    // its long name.
    if (option.gate != Gate::None && !unstable)
      return std::unexpected(
          gated_error(option.long_name, option.gate == Gate::Flag ? "flag" : "option"));
    if (option.exclusive) exclusive.push_back(option.long_name);
  }
  // Only the first two in table order are named, e.g. "the options --include-ignored and --ignored
  // are mutually exclusive".
  if (exclusive.size() > 1) {
    return std::unexpected(fmt::format("the options --{} and --{} are mutually exclusive",
                                       exclusive[0], exclusive[1]));
  }
  return {};
}

// Environment settings stand in for the options that were not given.
std::expected<void, std::string> fill_from_environment(Options& opts, const Given& given,
                                                       bool unstable, GetEnv getenv) {
  for (std::size_t i = 0; i < given.size(); ++i) {
    const OptionEntry& option = kOptions[i];
    // Skips entries without a variable, options already given on the command line, which win, and
    // gated options unless -Z was given, so MARROWVALE_TEST_SHUFFLE is ignored without -Z.
    if (option.env == nullptr || !given[i].empty() || (option.gate != Gate::None && !unstable))
      continue;
    if (const char* value = getenv(option.env)) {
      // Source carries the variable's name, which switches flag to the "0" rule and the fill
      // messages to naming the variable.
      if (auto r = option.fill(opts, value, Source{option, option.env, unstable, getenv}); !r)
        return r;
    }
  }
  return {};
}

// The time thresholds of --report-time and --ensure-time.
std::expected<void, std::string> fill_thresholds(Options& opts, GetEnv getenv) {
  // The variables are read only when one of the two flags is set, so a malformed value is
  // otherwise ignored.
  if (!opts.report_time && !opts.ensure_time) return {};
  for (auto [var, slot] : {std::pair{"MARROWVALE_TEST_TIME_UNIT", &opts.unit_time},
                           {"MARROWVALE_TEST_TIME_INTEGRATION", &opts.integration_time},
                           {"MARROWVALE_TEST_TIME_DOCTEST", &opts.doc_time}}) {
    // An unset variable leaves that slot's default; the first malformed one stops the parse.
    if (const char* env = getenv(var)) {
      auto t = parse_threshold(var, env);
      if (!t) return std::unexpected(t.error());
      *slot = *t;
    }
  }
  return {};
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args,
                                                  GetEnv getenv) {
  Options opts;
  // "..." stands in when there is no program name or it is empty.
  opts.program = args.empty() || args[0].empty() ? "..." : std::string(args[0]);
  auto given = scan(args, opts);
  if (!given) return std::unexpected(given.error());
  // Scan errors have already been returned, so an unknown option is refused even alongside --help.
  if (auto r = fill_stage(opts, *given, Stage::Help, false, getenv);
      !r || opts.help || opts.version) {
    // With --help or --version the options return before gates, exclusivity and other values are
    // looked at, so "--help --shuffle" succeeds without -Z.
    if (!r) return std::unexpected(r.error());
    return opts;
  }
  // -Z is filled before the gate state is worked out; its fill refuses when not allowed, so
  // unstable ends up true only for an accepted -Z.
  if (auto r = fill_stage(opts, *given, Stage::Unstable, false, getenv); !r)
    return std::unexpected(r.error());
  bool unstable = false;
  // True when any Unstable-stage entry, which in this table is only -Z, was given.
  for (std::size_t i = 0; i < given->size(); ++i)
    unstable = unstable || (kOptions[i].stage == Stage::Unstable && !(*given)[i].empty());
  // Checked before the Normal values are filled, so a gate refusal is reported ahead of any value
  // error.
  if (auto r = check_combination(*given, unstable); !r) return std::unexpected(r.error());
  if (auto r = fill_stage(opts, *given, Stage::Normal, unstable, getenv); !r)
    return std::unexpected(r.error());
  // Runs after the Normal fill, so environment values only fill options absent from the command
  // line.
  if (auto r = fill_from_environment(opts, *given, unstable, getenv); !r)
    return std::unexpected(r.error());
  // Last, because it depends on report_time and ensure_time set by the Normal fill.
  if (auto r = fill_thresholds(opts, getenv); !r) return std::unexpected(r.error());
  return opts;
}

namespace {
// The column where every help text begins.
constexpr std::size_t kHelpColumn = 40;
// The fewest spaces allowed between an option's head and its help on the same line.
constexpr std::size_t kMinGap = 2;
}  // namespace

std::string usage(std::string_view program) {
  std::string out = fmt::format("Usage: {} [OPTIONS] [FILTERS...]\n\nOptions:\n", program);
  for (const auto& o : kOptions) {
    // Without a short name the head starts with eight spaces, so long names line up with those
    // after "    -h, ".
    std::string left =
        o.short_name.empty() ? std::string("        ") : fmt::format("    -{}", o.short_name);
    if (!o.long_name.empty())
      left += fmt::format("{}--{}", o.short_name.empty() ? "" : ", ", o.long_name);
    if (!o.hint.empty()) left += fmt::format(" {}", o.hint);
    // A head that leaves no gap before the help column puts its help on the next line.
    if (left.size() + kMinGap > kHelpColumn) {
      // A head of 39 characters or more stands alone; "--format" with its hint, indented, is 40
      // characters, so its help starts on the next line.
      out += left + '\n';
      left.clear();
    }
    // Pads the head to at least 40 characters; after such a break the empty head becomes 40
    // spaces.
    out += fmt::format("{:<{}}{}\n", left, kHelpColumn, o.help);
  }
  // The fixed explanation of filters, threads, shuffling, capture and case attributes follows the
  // table.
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
  // The whole usage text, ending with a newline.
  return out;
}

}  // namespace harness::detail
