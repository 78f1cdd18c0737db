/*
 * Turns the runner's events into one of four report formats, all writing through one shared
 * Output. Writer wraps that Output and adds optional ANSI colour. HumanReporter serves both pretty
 * and terse output, JsonReporter writes one JSON object per line for each event, and JunitReporter
 * buffers every result and writes the whole XML document at run_finish. make_reporter picks the
 * reporter from Options::format, while write_listing serves the listing mode without a reporter.
 * Output keeps the errno of its first failed write or flush and drops everything after it.
 */
#include "report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "marrowvale/common/escape.hpp"

namespace harness::detail {

std::string json_escape(std::string_view s) {
  return marrowvale::common::escaped(s, marrowvale::common::Quoting::Json);
}

void Output::check(bool ok) {
  // Only the first failure is kept. A short fwrite that leaves errno at zero is recorded as EIO,
  // and ferror also catches an earlier stream error even when this call itself succeeded.
  if (!error_ && (!ok || std::ferror(out_))) error_ = errno != 0 ? errno : EIO;
}

void Output::write(std::string_view s) {
  if (error_) return;  // what follows a lost write is lost too
  // Cleared so a stale errno from an unrelated call is not blamed on this write.
  errno = 0;
  check(std::fwrite(s.data(), 1, s.size(), out_) == s.size());
}

void Output::flush() {
  if (error_) return;
  errno = 0;
  check(std::fflush(out_) == 0);
}

namespace {

constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kReset = "\x1b[0m";
// Number of terse markers on one line before a progress count ends it.
constexpr std::size_t kTerseColumns = 87;

std::string plural(std::size_t n, const char* word) {
  // For example, plural(1, "test") gives "1 test" and plural(0, "benchmark") gives "0 benchmarks".
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// With colour off, pretty writes the same text as plain; with it on, the colour code and the reset
// are separate writes around the text.
class Writer {
 public:
  Writer(Output& out, bool color) : out_(out), color_(color) {}
  void plain(std::string_view s) { out_.write(s); }
  void pretty(std::string_view s, const char* color) {
    if (color_) plain(color);
    plain(s);
    if (color_) plain(kReset);
  }
  void flush() { out_.flush(); }

 private:
  Output& out_;
  bool color_;
};

// Shared by the pretty and terse reports: header, sections and summary.
class HumanReporter : public Reporter {
 public:
  HumanReporter(Output& out, bool color, bool show_output, bool terse)
      : w_(out, color), show_output_(show_output), terse_(terse) {}

  void run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
    total_ = count;
    w_.plain(fmt::format("\nrunning {}", plural(count, "test")));
    if (seed) w_.plain(fmt::format(" (shuffle seed: {})", *seed));
    w_.plain("\n");
    w_.flush();
  }

  void case_start(const CaseDescriptor& desc, bool serial) override {
    if (!terse_ && serial) {
      w_.plain(fmt::format("test {} ... ", desc.name));
      w_.flush();
      // Kept as an address and compared by address in case_result, so the same descriptor object
      // must reach both calls.
      announced_ = &desc;
    }
  }

  void case_result(const CaseResult& r) override {
    if (terse_) {
      terse_result(r);
    } else {
      // Cases announced at their start (serial runs) have their name out
      // already; the others, ignored ones included, get it with the result.
      if (announced_ != r.desc) w_.plain(fmt::format("test {} ... ", r.desc->name));
      announced_ = nullptr;
      pretty_result(r);
    }
    w_.flush();
  }

  void case_timeout(const CaseDescriptor& desc) override {
    w_.plain(fmt::format("test {} has been running for over {} seconds\n", desc.name, 60));
    w_.flush();
  }

  void run_finish(const RunState& s) override {
    // Ends an unfinished line of terse markers before the sections start.
    if (terse_ && column_ > 0) w_.plain("\n");
    if (show_output_) section(s.successes, "successes");
    if (!s.failures.empty()) section(s.failures, "failures");
    if (!s.time_failures.empty()) section(s.time_failures, "failures (time limit exceeded)");
    // The verdict depends on the failed count alone; the result lists are not consulted.
    const bool ok = s.failed == 0;
    w_.plain("\ntest result: ");
    if (ok) {
      w_.pretty("ok", kGreen);
    } else {
      w_.pretty("FAILED", kRed);
    }
    w_.plain(fmt::format(
        ". {} passed; {} failed; {} ignored; {} measured; {} filtered out; finished in {:.2f}s\n\n",
        s.passed, s.failed, s.ignored, s.measured, s.filtered_out, s.elapsed_seconds));
    w_.flush();
  }

 private:
  void time_suffix(const CaseResult& r) {
    if (!r.exec_seconds) return;
    const std::string text = fmt::format(" <{:.3f}s>", *r.exec_seconds);
    const double ms = *r.exec_seconds * 1000;
    // The critical limit is checked first, so a time past both limits is red. With {50, 100},
    // 0.075s is 75 ms and shows yellow, 0.1s reaches 100 ms and shows red, and a result without a
    // threshold is plain.
    if (r.threshold && ms >= static_cast<double>(r.threshold->critical_ms)) {
      w_.pretty(text, kRed);
    } else if (r.threshold && ms >= static_cast<double>(r.threshold->warn_ms)) {
      w_.pretty(text, kYellow);
    } else {
      w_.plain(text);
    }
  }

  void pretty_result(const CaseResult& r) {
    switch (r.outcome) {
      case Outcome::Ok:
        w_.pretty("ok", kGreen);
        break;
      case Outcome::Failed:
      case Outcome::FailedMsg:
        w_.pretty("FAILED", kRed);
        break;
      case Outcome::TimeFailed:
        w_.pretty("FAILED (time limit exceeded)", kRed);
        break;
      case Outcome::Ignored:
        // An ignore reason shows as, for example, "ignored, slow".
        w_.pretty(r.message.empty() ? "ignored" : fmt::format("ignored, {}", r.message), kYellow);
        break;
    }
    time_suffix(r);
    w_.plain("\n");
  }

  // Writes the count of cases reported so far over the total, then starts a fresh line.
  void progress() {
    w_.plain(fmt::format(" {}/{}\n", reported_, total_));
    column_ = 0;
  }

  // Ok and ignored cases add a marker, and every 87th marker ends the line. If a failure comes as
  // the 4th case after three markers, the line closes with " 3/N" rather than 4, and the failure
  // gets its own line, which does not count as a column.
  void terse_result(const CaseResult& r) {
    ++reported_;
    if (r.outcome == Outcome::Ok || r.outcome == Outcome::Ignored) {
      if (r.outcome == Outcome::Ok) {
        w_.pretty(".", kGreen);
      } else {
        w_.pretty("i", kYellow);
      }
      if (++column_ == kTerseColumns) progress();
      return;
    }
    if (column_ > 0) {
      --reported_;  // the marker counts what was on the line before this case
      progress();
      ++reported_;
    }
    w_.plain(fmt::format("{} --- ", r.desc->name));
    w_.pretty("FAILED", kRed);
    w_.plain("\n");
  }

  // Takes the results by value, so sorting leaves the RunState lists untouched. The header is
  // written twice: once over the output blocks and once over the name list, which includes cases
  // without output.
  void section(std::vector<CaseResult> results, std::string_view name) {
    // Completion order varies between runs; names do not.
    std::ranges::sort(results, [](const CaseResult& a, const CaseResult& b) {
      return a.desc->name < b.desc->name;
    });
    w_.plain(fmt::format("\n{}:\n", name));
    std::string outputs;
    for (const auto& r : results) {
      std::string text = r.output;
      // A note is added only for FailedMsg with a non-empty message, so a case with neither output
      // nor note gets no block.
      if (r.outcome == Outcome::FailedMsg && !r.message.empty())
        text += fmt::format("note: {}\n", r.message);
      if (text.empty()) continue;
      outputs += fmt::format("---- {} stdout ----\n{}\n", r.desc->name, text);
    }
    // When no case has text, the two headers follow each other directly.
    if (!outputs.empty()) w_.plain("\n" + outputs);
    w_.plain(fmt::format("\n{}:\n", name));
    for (const auto& r : results) w_.plain(fmt::format("    {}\n", r.desc->name));
  }

  Writer w_;
  bool show_output_;
  bool terse_;
  // Set by run_start and used as the denominator of terse progress.
  std::size_t total_ = 0;
  // Terse results reported so far.
  std::size_t reported_ = 0;
  // Markers on the current terse line.
  std::size_t column_ = 0;
  // The case whose name was already printed at its start, cleared after each result.
  const CaseDescriptor* announced_ = nullptr;
};

class JsonReporter : public Reporter {
 public:
  // Colour is forced off so that no escape codes enter the JSON.
  JsonReporter(Output& out, bool show_output) : w_(out, false), show_output_(show_output) {}
  void run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
    w_.plain(fmt::format(R"({{ "type": "suite", "event": "started", "test_count": {}{} }})", count,
                         seed ? fmt::format(R"(, "shuffle_seed": {})", *seed) : ""));
    w_.plain("\n");
    w_.flush();
  }
  // Emitted for every case, whether or not cases run serially.
  void case_start(const CaseDescriptor& desc, bool) override {
    w_.plain(fmt::format(R"({{ "type": "test", "event": "started", "name": "{}" }})",
                         json_escape(desc.name)) +
             "\n");
    w_.flush();
  }
  void case_result(const CaseResult& r) override {
    const char* event = "ok";
    std::string extra;
    if (r.exec_seconds) extra += fmt::format(R"(, "exec_time": {:.6f})", *r.exec_seconds);
    // Output goes into the event for every non-Ok outcome, but for Ok only when show_output is
    // set.
    const bool with_output = !r.output.empty() && (r.outcome != Outcome::Ok || show_output_);
    if (with_output) extra += fmt::format(R"(, "stdout": "{}")", json_escape(r.output));
    switch (r.outcome) {
      case Outcome::Ok:
        break;
      case Outcome::Failed:
        event = "failed";
        break;
      case Outcome::FailedMsg:
        event = "failed";
        extra += fmt::format(R"(, "message": "{}")", json_escape(r.message));
        break;
      case Outcome::TimeFailed:
        event = "failed";
        extra += R"(, "reason": "time limit exceeded")";
        break;
      case Outcome::Ignored:
        event = "ignored";
        if (!r.message.empty())
          extra += fmt::format(R"(, "message": "{}")", json_escape(r.message));
        break;
    }
    w_.plain(fmt::format(R"({{ "type": "test", "name": "{}", "event": "{}"{} }})",
                         json_escape(r.desc->name), event, extra) +
             "\n");
    w_.flush();
  }
  void case_timeout(const CaseDescriptor& desc) override {
    w_.plain(fmt::format(R"({{ "type": "test", "event": "timeout", "name": "{}" }})",
                         json_escape(desc.name)) +
             "\n");
    w_.flush();
  }
  void run_finish(const RunState& s) override {
    w_.plain(
        fmt::format(
            R"({{ "type": "suite", "event": "{}", "passed": {}, "failed": {}, "ignored": {}, "measured": {}, "filtered_out": {}, "exec_time": {:.6f} }})",
            s.failed == 0 ? "ok" : "failed", s.passed, s.failed, s.ignored, s.measured,
            s.filtered_out, s.elapsed_seconds) +
        "\n");
    w_.flush();
  }

 private:
  Writer w_;
  bool show_output_;
};

// A newline becomes &#xA; so it survives in attribute values, where XML would turn a raw newline
// into a space. Every other character passes through unchanged.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so text that `to` brings in is never scanned
  // again.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

class JunitReporter : public Reporter {
 public:
  JunitReporter(Output& out, bool show_output) : w_(out, false), show_output_(show_output) {}
  void run_start(std::size_t, std::optional<std::uint64_t>) override {
    w_.plain("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    w_.flush();
  }
  void case_start(const CaseDescriptor&, bool) override {}
  void case_timeout(const CaseDescriptor&) override {}
  // Nothing is written per case; copies are kept until run_finish builds the document.
  void case_result(const CaseResult& r) override { results_.push_back(r); }
  void run_finish(const RunState& s) override {
    w_.plain("<testsuites>");
    w_.plain(fmt::format(
        R"(<testsuite name="test" package="test" id="0" errors="0" failures="{}" tests="{}" skipped="{}" >)",
        s.failed, s.total, s.ignored));
    for (const auto& r : results_) {
      // Ignored cases appear only in the skipped count.
      if (r.outcome == Outcome::Ignored) continue;
      const std::string_view name = r.desc->name;
      // Splits at the last "::": "a::b::c" gives classname "a::b" and name "c", and a name without
      // "::" gets an empty classname.
      const auto split = name.rfind("::");
      const std::string_view cls =
          split == std::string_view::npos ? std::string_view() : name.substr(0, split);
      const std::string_view leaf = split == std::string_view::npos ? name : name.substr(split + 2);
      w_.plain(fmt::format(R"(<testcase classname="{}" name="{}" time="{:.6f}")", xml_escape(cls),
                           xml_escape(leaf), r.elapsed_seconds));
      if (r.outcome == Outcome::Ok) {
        if (show_output_ && !r.output.empty()) {
          // Output of a passing case is written only under show_output; otherwise the element
          // closes itself.
          w_.plain("><system-out>" + junit_cdata(r.output) + "</system-out></testcase>");
        } else {
          w_.plain("/>");
        }
        continue;
      }
      w_.plain(">");
      if (r.outcome == Outcome::TimeFailed) {
        w_.plain(R"(<failure type="timeout"/>)");
      } else if (r.outcome == Outcome::FailedMsg && !r.message.empty()) {
        w_.plain(fmt::format(R"(<failure message="{}" type="assert"/>)", xml_escape(r.message)));
      } else {
        w_.plain(R"(<failure type="assert"/>)");
      }
      if (!r.output.empty()) w_.plain("<system-out>" + junit_cdata(r.output) + "</system-out>");
      w_.plain("</testcase>");
    }
    w_.plain("<system-out/><system-err/></testsuite></testsuites>\n");
    w_.flush();
  }

 private:
  Writer w_;
  bool show_output_;
  std::vector<CaseResult> results_;
};

}  // namespace

// The order of the steps matters. "]]>" is handled first because the later steps insert "]]>"
// themselves, and running it afterwards would split those too. "a]]>b" becomes
// "<![CDATA[a]]]]><![CDATA[>b]]>", which reads back as "a]]>b". "x\ny" becomes
// "<![CDATA[x]]>&#xA;<![CDATA[y]]>". The last step drops empty sections, such as the one a
// trailing newline leaves.
std::string junit_cdata(std::string_view text) {
  std::string s(text);
  replace_all(s, "]]>", "]]]]><![CDATA[>");
  replace_all(s, "<?", "<]]><![CDATA[?");
  replace_all(s, "\n", "]]>&#xA;<![CDATA[");
  replace_all(s, "<![CDATA[]]>", "");
  return "<![CDATA[" + s + "]]>";
}

std::unique_ptr<Reporter> make_reporter(const Options& opts, Output& out, bool color,
                                        bool show_output) {
  // Junit breaks out to the return after the switch, so every path returns a reporter. Only the
  // human reporters receive the colour flag.
  switch (opts.format) {
    case Format::Pretty:
      return std::make_unique<HumanReporter>(out, color, show_output, false);
    case Format::Terse:
      return std::make_unique<HumanReporter>(out, color, show_output, true);
    case Format::Json:
      return std::make_unique<JsonReporter>(out, show_output);
    case Format::Junit:
      break;
  }
  return std::make_unique<JunitReporter>(out, show_output);
}

void write_listing(const Options& opts, Output& out,
                   const std::vector<const CaseDescriptor*>& cases) {
  // The whole JSON listing is built into one string and handed to Output in a single write. A
  // missing ignore message is written as an empty string. benchmarks is always 0, and tests and
  // total are both the case count.
  if (opts.format == Format::Json) {
    std::string s = "{ \"type\": \"suite\", \"event\": \"discovery\" }\n";
    std::size_t ignored = 0;
    for (const auto* c : cases) {
      if (c->ignore) ++ignored;
      s += fmt::format(
          R"({{ "type": "test", "event": "discovered", "name": "{}", "ignore": {}, "ignore_message": "{}", "source_path": "{}", "start_line": {}, "start_col": {}, "end_line": {}, "end_col": {} }})",
          json_escape(c->name), c->ignore ? "true" : "false",
          json_escape(c->ignore_message.value_or("")), json_escape(c->source_file), c->start_line,
          c->start_col, c->end_line, c->end_col);
      s += "\n";
    }
    s += fmt::format(
        R"({{ "type": "suite", "event": "completed", "tests": {}, "benchmarks": 0, "total": {}, "ignored": {} }})",
        cases.size(), cases.size(), ignored);
    s += "\n";
    out.write(s);
    out.flush();
    return;
  }
  // The plain listing writes "name: test" per case, then for example "3 tests, 0 benchmarks".
  for (const auto* c : cases) out.write(fmt::format("{}: test\n", c->name));
  out.write(fmt::format("\n{}, {}\n", plural(cases.size(), "test"), plural(0, "benchmark")));
  out.flush();
}

}  // namespace harness::detail
