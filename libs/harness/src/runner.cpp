/*
 * Runs each selected test case in its own forked process, a bounded number at a time, and turns
 * how each process ended into a result. run_with_args parses the options, selects the cases and
 * may shuffle them, then hands them to Run. Run forks the children through spawn, reads their
 * merged stdout and stderr from non-blocking pipes in wait_some and drain, and judges each
 * finished child with judge. Results pass through record to the reporter, the optional log
 * callback and the shared RunState counts, and those counts decide the exit status. A case process
 * ends with 0 when the case returned and 101 when it failed; the runner also returns 101 on
 * option, log file and output errors.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <marrowvale/common/io_error.hpp>

#include "harness/case.hpp"
#include "harness/check.hpp"
#include "options.hpp"
#include "report.hpp"

namespace harness {

namespace detail {
namespace {

using Clock = std::chrono::steady_clock;
// Age after which a case that is still running gets one case_timeout notice from wait_some; the
// case itself is not stopped.
constexpr auto kLongRunning = std::chrono::seconds(60);
// Exit status used both by a failing case process and by the runner itself. judge treats exactly
// this status from a child as the case's own failure, as opposed to a crash or some other exit
// code.
constexpr int kFailureStatus = 101;

// Wall time elapsed on the monotonic clock, in fractional seconds; for example, 1500 ms gives 1.5.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs one case in this (child) process and ends it: 0 when the case
// returned, 101 when it raised the failure signal or threw.
[[noreturn]] void run_in_child(const CaseDescriptor& c) {
  // Stays 0 only if run() returns normally; every catch branch below sets 101.
  int status = 0;
  try {
    c.run();
  } catch (const CaseFailure& f) {
    // Flushes the case's pending standard output first, so that its own text comes before the
    // failure report on the shared pipe.
    std::cout.flush();
    std::fflush(stdout);
    std::fprintf(stderr, "case '%.*s' failed at %s:%u:%u:\n%s\n", static_cast<int>(c.name.size()),
                 c.name.data(), f.where.file_name(), f.where.line(), f.where.column(),
                 f.message.c_str());
    status = kFailureStatus;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "case '%.*s' threw an exception: %s\n", static_cast<int>(c.name.size()),
                 c.name.data(), e.what());
    status = kFailureStatus;
  } catch (...) {
    std::fprintf(stderr, "case '%.*s' threw an unknown exception\n",
                 static_cast<int>(c.name.size()), c.name.data());
    status = kFailureStatus;
  }
  std::cout.flush();
  std::cerr.flush();
  // Flushes every C stream as well, because _Exit skips the flushing that exit would do, and
  // unflushed text would never reach the pipe.
  std::fflush(nullptr);
  // _Exit rather than exit, so the forked copy of the runner runs none of the atexit handlers or
  // static destructors it inherited from the parent.
  std::_Exit(status);
}

// Book-keeping for one live case process. output gathers everything read from fd, and exited and
// wait_status are set once waitpid reaps the child. An entry is judged only when exited is true
// and fd is -1, so no output can arrive after judging.
struct Running {
  const CaseDescriptor* desc;
  pid_t pid;
  int fd;  // read end of the capture pipe, -1 when not capturing or drained
  std::string output;
  Clock::time_point start;
  bool warned = false;
  bool exited = false;
  int wait_status = 0;
};

// Picks the time threshold by case kind; any kind other than integration and doc tests uses the
// unit threshold.
TimeThreshold threshold_for(const Options& o, CaseKind kind) {
  switch (kind) {
    case CaseKind::IntegrationTest:
      return o.integration_time;
    case CaseKind::DocTest:
      return o.doc_time;
    default:
      return o.unit_time;
  }
}

// Turns a reaped child into a result. It moves r.output into the result, so the same entry must
// not be judged twice. The time is measured now, when judging, not at the moment the child was
// reaped.
CaseResult judge(const Options& opts, Running& r) {
  const double secs = seconds_since(r.start);
  CaseResult res{r.desc, Outcome::Ok, {}, std::move(r.output), std::nullopt, secs, std::nullopt};
  const TimeThreshold th = threshold_for(opts, r.desc->kind);
  // The time and threshold appear in the result only under report_time; the ensure_time check
  // below uses them either way.
  if (opts.report_time) {
    res.exec_seconds = secs;
    res.threshold = th;
  }
  const int ws = r.wait_status;
  bool failed_signal = false;
  // Notes about crashes and unusual exit codes are appended to the captured text, so they show up
  // next to the case's output. Status 101 adds nothing, because the child already printed its own
  // failure report.
  if (WIFSIGNALED(ws)) {
    res.output += fmt::format("case '{}' was killed by signal {} ({})\n", r.desc->name,
                              WTERMSIG(ws), strsignal(WTERMSIG(ws)));
  } else if (WIFEXITED(ws) && WEXITSTATUS(ws) == kFailureStatus) {
    failed_signal = true;
  } else if (WIFEXITED(ws) && WEXITSTATUS(ws) != 0) {
    res.output += fmt::format("case '{}' exited with status {}\n", r.desc->name, WEXITSTATUS(ws));
  }
  // returned is true only for exit status 0; a signal, 101 or any other status counts as a failure
  // for an ordinary case.
  const bool returned = WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
  switch (r.desc->should_fail) {
    case ExpectedFailure::No:
      res.outcome = returned ? Outcome::Ok : Outcome::Failed;
      break;
    // An expected failure must be the case's own 101; a crash or another exit status is reported
    // as not failing as expected. When the case does fail as expected, the outcome stays Ok.
    case ExpectedFailure::Yes:
      if (!failed_signal) {
        res.outcome = Outcome::FailedMsg;
        res.message = "case did not fail as expected";
      }
      break;
    case ExpectedFailure::YesWithMessage:
      if (!failed_signal) {
        res.outcome = Outcome::FailedMsg;
        res.message = "case did not fail as expected";
      } else if (res.output.find(r.desc->expected_message) == std::string::npos) {
        res.outcome = Outcome::FailedMsg;
        res.message = fmt::format(
            "failure text did not contain the expected message\n      expected substring: {}",
            detail::quote(r.desc->expected_message));
      }
      break;
  }
  // ensure_time turns only otherwise passing cases into TimeFailed, when their time exceeds the
  // critical threshold; for example, 0.06 s is 60 ms, which is over a critical_ms of 50.
  if (res.outcome == Outcome::Ok && opts.ensure_time &&
      secs * 1000 > static_cast<double>(th.critical_ms)) {
    res.outcome = Outcome::TimeFailed;
  }
  return res;
}

// Advances state by a fixed increment and scrambles the result. The same starting state always
// yields the same sequence, which makes a shuffle repeatable from its seed.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool contains(std::string_view name, std::string_view part) {
  return name.find(part) != std::string_view::npos;
}

// The processors this process may run on (its affinity mask), at least one.
std::size_t available_processors() {
  // Grow the mask until it covers every processor the kernel knows of.
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    // The unique_ptr frees the CPU_ALLOC buffer on every path out of the iteration.
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus),
                                                               [](cpu_set_t* p) { CPU_FREE(p); });
    if (!set) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    // sched_getaffinity fails with EINVAL when the mask is smaller than the kernel's; the loop
    // then doubles cpus, from 1024 up to 1 << 20.
    if (::sched_getaffinity(0, bytes, set.get()) == 0) {
      // Counts only the set bits, that is the processors this process may use, so a process pinned
      // to one processor gets 1.
      return std::max<std::size_t>(1, static_cast<std::size_t>(CPU_COUNT_S(bytes, set.get())));
    }
    if (errno != EINVAL) break;
  }
  // Reached when allocation fails, another error occurs or no size is large enough.
  // hardware_concurrency may report 0, hence the floor of 1.
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

// Reports an output error by its errno code and returns the runner's failure status; the message
// says listing tests for every caller, a full run included.
int output_failure(int code) {
  std::fprintf(stderr, "error: io error when listing tests: %s\n",
               marrowvale::common::IoError::from_errno(code).message().c_str());
  return kFailureStatus;
}

// Schedules the cases over at most threads_ child processes at once. execute drives the loop, and
// the destructor kills and reaps any child still in running_, so leaving execute by an exception
// still leaves no process behind.
class Run {
 public:
  Run(const Options& opts, Reporter& reporter, std::size_t threads)
      : opts_(opts), reporter_(reporter), threads_(threads) {}

  // Starts cases while slots are free, then waits, collects the finished ones and repeats until
  // nothing is pending or running. When several cases run at once, results are recorded in the
  // order they finish, not the order they started.
  void execute(const std::vector<const CaseDescriptor*>& order, RunState& state) {
    std::deque<const CaseDescriptor*> pending(order.begin(), order.end());
    const bool serial = threads_ == 1;
    bool stop = false;
    while (!pending.empty() || !running_.empty()) {
      while (!stop && !pending.empty() && running_.size() < threads_) {
        const CaseDescriptor* c = pending.front();
        pending.pop_front();
        // Ignored cases are recorded at once without a process, with their ignore message as the
        // text, and they do not take a slot.
        if (c->ignore && opts_.run_ignored == RunIgnored::No) {
          record(
              state,
              CaseResult{
                  c, Outcome::Ignored, std::string(c->ignore_message.value_or("")), {}, {}, 0, {}});
          continue;
        }
        // Announces the start before spawning only for JSON or a serial run; otherwise the
        // reporter hears of the case only through case_result.
        if (opts_.format == Format::Json || serial) reporter_.case_start(*c, serial);
        spawn(c);
      }
      // Once fail-fast triggers, no new case starts, but the cases already running are still
      // waited for and recorded.
      if (stop) pending.clear();
      // With nothing to wait for, the loop goes back to starting cases, or ends if nothing is
      // pending either.
      if (running_.empty()) continue;
      wait_some();
      for (auto it = running_.begin(); it != running_.end();) {
        // A finished child is judged only once its pipe has also been drained and closed, so its
        // output is complete.
        if (it->exited && it->fd < 0) {
          CaseResult res = judge(opts_, *it);
          // judge never returns Ignored, so in practice any outcome other than Ok counts toward
          // fail-fast.
          const bool failed = res.outcome != Outcome::Ok && res.outcome != Outcome::Ignored;
          record(state, std::move(res));
          if (failed && opts_.fail_fast) stop = true;
          it = running_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  ~Run() {
    // Leave no child behind, whatever path led here.
    for (auto& r : running_) {
      // A child that was already reaped must not be signalled again, because its pid may belong to
      // another process by now.
      if (!r.exited) {
        ::kill(r.pid, SIGKILL);
        ::waitpid(r.pid, nullptr, 0);
      }
      if (r.fd >= 0) ::close(r.fd);
    }
  }

 private:
  // Every result goes to the reporter and the log line first and is counted after that. TimeFailed
  // results are kept apart from the other failures, and ignored results are counted but not
  // stored.
  void record(RunState& state, CaseResult res) {
    reporter_.case_result(res);
    if (logfile_line_) logfile_line_(res);
    switch (res.outcome) {
      case Outcome::Ok:
        ++state.passed;
        state.successes.push_back(std::move(res));
        break;
      case Outcome::Ignored:
        ++state.ignored;
        break;
      case Outcome::TimeFailed:
        ++state.failed;
        state.time_failures.push_back(std::move(res));
        break;
      default:
        ++state.failed;
        state.failures.push_back(std::move(res));
    }
  }

  // The capture pipe is created with O_CLOEXEC, so later children do not inherit earlier cases'
  // pipe ends, which would keep those pipes from ever reaching end of file. If creating the pipe
  // or forking fails, the whole runner ends with 101.
  void spawn(const CaseDescriptor* c) {
    int fds[2] = {-1, -1};
    const bool capture = !opts_.nocapture;
    if (capture && ::pipe2(fds, O_CLOEXEC) != 0) {
      std::perror("error: could not create a pipe for a case");
      std::exit(kFailureStatus);
    }
    // Flushing before fork keeps buffered runner output from being written twice, once by each
    // process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("error: could not start a case");
      std::exit(kFailureStatus);
    }
    if (pid == 0) {
      ::signal(SIGPIPE, SIG_DFL);  // a case runs with the defaults of any program
      // Both streams then go into the one pipe, so the captured text keeps stdout and stderr
      // interleaved in the order they were written.
      if (capture) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
      }
      run_in_child(*c);
    }
    // Closing the parent's write end lets read see end of file once the child is gone;
    // non-blocking reads let drain return when no data is waiting.
    if (capture) {
      ::close(fds[1]);
      ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    }
    // warned and exited start false; the start time drives both the reported time and the
    // long-running notice.
    running_.push_back(Running{c, pid, capture ? fds[0] : -1, {}, Clock::now()});
  }

  // Reads until the pipe would block. Once the child has exited, EAGAIN also ends the capture,
  // since no more output is expected.
  void drain(Running& r) {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(r.fd, buf, sizeof buf);
      if (n > 0) {
        r.output.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && !r.exited) return;
      // End of file, an error, or nothing more now that the child is gone.
      ::close(r.fd);
      r.fd = -1;
      return;
    }
  }

  // Waits up to 50 ms for output on any capture pipe, or 2 ms when nothing is captured, then
  // drains every pipe and checks each unreaped child without blocking. The poll result is not
  // examined, because every pipe is read anyway.
  void wait_some() {
    std::vector<pollfd> pfds;
    for (auto& r : running_) {
      if (r.fd >= 0) pfds.push_back({r.fd, POLLIN, 0});
    }
    ::poll(pfds.data(), pfds.size(), pfds.empty() ? 2 : 50);
    for (auto& r : running_) {
      if (r.fd >= 0) drain(r);
      if (!r.exited) {
        int ws = 0;
        const pid_t p = ::waitpid(r.pid, &ws, WNOHANG);
        if (p == r.pid) {
          r.exited = true;
          r.wait_status = ws;
          // Draining again after reaping picks up what the child wrote just before exiting, and
          // with exited now true it closes the pipe.
          if (r.fd >= 0) drain(r);
        }
      }
      // The long-running notice is given at most once per case.
      if (!r.exited && !r.warned && Clock::now() - r.start > kLongRunning) {
        r.warned = true;
        reporter_.case_timeout(*r.desc);
      }
    }
  }

 public:
  // Called with each recorded result when set; run_with_args sets it only when a log file is open.
  std::function<void(const CaseResult&)> logfile_line_;

 private:
  // Held by reference, so the Options and Reporter must outlive the Run.
  const Options& opts_;
  Reporter& reporter_;
  std::size_t threads_;
  std::vector<Running> running_;
};

// Reads this process's own argument list, separated by NUL bytes and program name first, so the
// options can be parsed without argc and argv.
std::vector<std::string> read_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// The cases the options select, in order of name; counts the others.
std::vector<const CaseDescriptor*> select_cases(std::span<const CaseDescriptor> cases,
                                                const Options& opts, std::size_t& filtered_out) {
  std::vector<const CaseDescriptor*> selected;
  for (const auto& c : cases) {
    bool keep = true;
    // Only-ignored mode drops every case that is not marked ignore.
    if (opts.run_ignored == RunIgnored::Only && !c.ignore) keep = false;
    // Filters combine with OR: a case stays if any filter matches, as the whole name under --exact
    // and as a substring otherwise.
    if (keep && !opts.filters.empty()) {
      keep = std::ranges::any_of(opts.filters, [&](const std::string& f) {
        return opts.exact ? c.name == f : contains(c.name, f);
      });
    }
    // --exact binds filters only: a skip value always drops the names containing it.
    if (keep &&
        std::ranges::any_of(opts.skip, [&](const std::string& f) { return contains(c.name, f); })) {
      keep = false;
    }
    // exclude_should_panic drops the cases expected to fail, with or without an expected message.
    if (keep && opts.exclude_should_panic && c.should_fail != ExpectedFailure::No) keep = false;
    if (keep && opts.bench && !opts.test) keep = false;  // there are no benchmarks to run
    if (keep) {
      selected.push_back(&c);
    } else {
      ++filtered_out;
    }
  }
  // Sorts by name after filtering, for example alpha::passes before alpha::passes_with_output;
  // this gives the listing and the default run order.
  std::ranges::sort(selected, [](auto* a, auto* b) { return a->name < b->name; });
  return selected;
}

// Puts the cases in the random order of the seed when shuffling; the seed, if any.
std::optional<std::uint64_t> shuffle_cases(const Options& opts,
                                           std::vector<const CaseDescriptor*>& selected) {
  // Without --shuffle the order stays by name and no seed is reported.
  if (!opts.shuffle) return std::nullopt;
  // Without an explicit seed, the current time in nanoseconds is used and returned, so the run can
  // report it and be repeated.
  const std::uint64_t seed = opts.shuffle_seed.value_or(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()));
  std::uint64_t state = seed;
  // Fisher–Yates from the back: position i-1 swaps with a random index below i, so for 3 cases it
  // picks among 3, then among 2.
  for (std::size_t i = selected.size(); i > 1; --i) {
    std::swap(selected[i - 1], selected[splitmix(state) % i]);
  }
  return seed;
}

}  // namespace
}  // namespace detail

// Returns the process status: 0 for help, version, a listing or a run with no failed case, and 101
// for option, log file or output errors and for any failed case.
int run_with_args(std::span<const CaseDescriptor> cases, std::span<const std::string_view> args,
                  std::string_view version) {
  using namespace detail;
  // Line buffering, set before anything is written, is inherited by every
  // case process and keeps a case's two streams in the order it wrote them.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A reader that goes away (`| head`) is an output error like a full disk,
  // reported with its status, not a silent death by SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // The options come from args plus environment variables, which are read through the getenv
  // callback.
  auto parsed = parse_options(args, [](const char* n) -> const char* { return std::getenv(n); });
  if (!parsed) {
    std::fprintf(stderr, "error: %s\n", parsed.error().c_str());
    return kFailureStatus;
  }
  Options& opts = *parsed;
  // Help and version are answered before any warning is printed or any case is selected.
  if (opts.help) {
    std::fputs(usage(opts.program).c_str(), stdout);
    return 0;
  }
  if (opts.version) {
    // Only the last part of the program path is printed; for example, /some/where/renamed-runner
    // gives renamed-runner.
    const std::string name = std::filesystem::path(opts.program).filename().string();
    std::fputs(fmt::format("{} {}\n", name, version.empty() ? "(unversioned)" : version).c_str(),
               stdout);
    return 0;
  }
  for (const auto& w : opts.warnings) std::fprintf(stderr, "%s\n", w.c_str());

  std::size_t filtered_out = 0;
  // filtered_out counts every case the options dropped; those are reported, not run.
  auto selected = select_cases(cases, opts, filtered_out);

  // Because SIGPIPE is ignored, write failures on stdout surface only through output.error(),
  // which is checked after a listing and after a run.
  Output output(stdout);
  if (opts.list) {
    write_listing(opts, output, selected);
    if (auto code = output.error()) return output_failure(*code);
    return 0;
  }

  // Shuffling happens after listing, so --list always shows the cases in name order.
  const std::optional<std::uint64_t> seed = shuffle_cases(opts, selected);

  // threads is also the number of case processes alive at once; by default it is the count of
  // processors in the affinity mask.
  const std::size_t threads = opts.test_threads ? *opts.test_threads : available_processors();
  // Auto color needs both a terminal and a serial run.
  const bool color = opts.color == Color::Always ||
                     (opts.color == Color::Auto && ::isatty(STDOUT_FILENO) && threads == 1);
  auto reporter = make_reporter(opts, output, color, opts.show_output);

  // fclose closes the log file when this goes out of scope, after the run has written its last
  // line.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> logfile(nullptr, &std::fclose);
  if (opts.logfile) {
    logfile.reset(std::fopen(opts.logfile->c_str(), "w"));
    if (!logfile) {
      std::fprintf(stderr, "error: could not open log file %s: %s\n", opts.logfile->c_str(),
                   std::strerror(errno));
      return kFailureStatus;
    }
  }

  RunState state;
  state.total = selected.size();
  state.filtered_out = filtered_out;
  const auto start = Clock::now();
  reporter->run_start(selected.size(), seed);
  {
    // Run's scope ends before the summary, so its destructor has reaped any remaining children
    // before run_finish is called.
    Run run(opts, *reporter, threads);
    if (logfile) {
      // Writes one line per result: ok, ignored, or failed for every other outcome, time failures
      // included.
      run.logfile_line_ = [&](const CaseResult& r) {
        const char* word = r.outcome == Outcome::Ok        ? "ok"
                           : r.outcome == Outcome::Ignored ? "ignored"
                                                           : "failed";
        std::fprintf(logfile.get(), "%s %.*s\n", word, static_cast<int>(r.desc->name.size()),
                     r.desc->name.data());
      };
    }
    run.execute(selected, state);
  }
  state.elapsed_seconds = seconds_since(start);
  reporter->run_finish(state);
  if (auto code = output.error()) return output_failure(*code);
  // Any failed case, time failures included, makes the status 101.
  return state.failed == 0 ? 0 : kFailureStatus;
}

// Takes its arguments from the process's own command line. It exits with the status only when that
// is nonzero, and returns after a successful run.
void run_static(std::span<const CaseDescriptor> cases, std::string_view version) {
  const auto owned = detail::read_cmdline();
  std::vector<std::string_view> args(owned.begin(), owned.end());
  // With no argument at all, not even a program name, "..." is used as the program name.
  if (args.empty()) args.emplace_back("...");
  const int status = run_with_args(cases, args, version);
  // Flushes every stream before a possible exit.
  std::fflush(nullptr);
  if (status != 0) std::exit(status);
}

}  // namespace harness
