/*
 * Runs mva commands and supplies the helpers they share: turning size and hex file id arguments
 * into values or usage errors, opening an archive from a path or from standard input, formatting
 * sizes, totals and flags, and drawing a progress bar on standard error. execute runs a command
 * through run_guarded, which turns out-of-memory and standard-output write exceptions into
 * failures, then flushes standard output so that a lost write still fails. Failures are printed by
 * print_error, which flushes the report first. open_archive copies piped standard input into an
 * unnamed temporary file that the reader opens by a /proc path. A Progress is fed through advance
 * and ended with finish, which completes the bar and the line.
 */
#include "commands.hpp"
#include "sources.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
#include <vector>

namespace mva {

namespace {

// A monotonic clock, so elapsed times and redraw intervals are unaffected by changes to the wall
// clock.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int report(const Failure& f, const Context& cx) {
  print_error(f.error, cx);
  return f.status;
}

// Only these two exception types are caught; any other propagates out of execute.
Status run_guarded(const Command& command, const Context& cx) {
  try {
    return command(cx);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::system_error& e) {
    // fmt reports a failed write to standard output this way.
    return fail(fmt::format("cannot write to standard output: {}", e.what()));
  }
}

}  // namespace

void print_error(const Error& error, const Context& cx) {
  // The report first, so the error follows it when both go to one file.
  std::fflush(cx.out);
  std::fprintf(cx.err, "%s\n",
               marrowvale::common::render_error_chain("mva: error: ", error).c_str());
}

int execute(const Command& command, const Context& cx) {
  const Status status = run_guarded(command, cx);
  if (!status) return report(status.error(), cx);
  // Output lost to a full disk or a closed pipe is a failure, not a success.
  if (std::fflush(cx.out) != 0 || std::ferror(cx.out))
    return report(Failure{Error("cannot write to standard output")}, cx);
  // On success the command's own status value becomes the exit status.
  return *status;
}

// Accepts a decimal count with an optional case-insensitive suffix B, K/KiB, M/MiB or G/GiB, all
// binary multiples: "4k" reads 4, uppercases the suffix to "K", shifts by 10 and gives 4096. Zero,
// missing digits, an unknown suffix or overflow give nullopt.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // p == text.data() catches text with no leading digits, such as "K".
  if (ec != std::errc() || p == text.data() || v == 0) return std::nullopt;
  std::string suffix(p, text.data() + text.size());
  for (auto& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  unsigned shift = 0;
  if (suffix == "K" || suffix == "KIB") {
    shift = 10;
  } else if (suffix == "M" || suffix == "MIB") {
    shift = 20;
  } else if (suffix == "G" || suffix == "GIB") {
    shift = 30;
  } else if (!suffix.empty() && suffix != "B") {
    return std::nullopt;
  }
  // With G (shift 30), any count above 2^34 - 1 would lose high bits in the shift.
  if (shift != 0 && v > (UINT64_MAX >> shift)) return std::nullopt;
  return v << shift;
}

// "0x0E000004" loses its prefix and leaves eight hex digits, giving 0x0E000004; "0x" alone leaves
// nothing and is rejected.
std::optional<std::uint32_t> parse_file_id(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  // from_chars alone would take a sign or more digits than 32 bits hold.
  if (text.empty() || text.size() > 8 || !std::ranges::all_of(text, [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      }))
    return std::nullopt;
  std::uint32_t v = 0;
  // The checks above ensure the conversion succeeds and fits, so its result is not examined.
  std::from_chars(text.data(), text.data() + text.size(), v, 16);
  return v;
}

Result<std::uint32_t> file_id_arg(std::string_view text) {
  if (auto id = parse_file_id(text)) return *id;
  return usage_error(fmt::format(
      "not a file id: '{}' (1 to 8 hex digits as mva prints them, 0x optional: 0E000004)", text));
}

Result<marrowvale::dat::ResourceNamespace> namespace_arg(std::string_view label) {
  auto ns = marrowvale::dat::ResourceNamespace::create(label);
  if (!ns) return usage_error(ns.error().message());
  return *ns;
}

// A lone id gives a one-id range, and "10-1F" gives 0x10 to 0x1F, with equal ends allowed. Only
// the first dash splits, so "1-2-3" leaves "2-3" as LAST, which then fails to parse.
Result<IdRange> id_range_arg(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto id = file_id_arg(text);
    if (!id) return fail(std::move(id).error());
    return IdRange{*id, *id};
  }
  const auto first = parse_file_id(text.substr(0, dash));
  const auto last = parse_file_id(text.substr(dash + 1));
  if (!first || !last || *first > *last) {
    return usage_error(fmt::format(
        "not a file id range: '{}' (FIRST-LAST, hex file ids, FIRST not above LAST)", text));
  }
  return IdRange{*first, *last};
}

std::string shown_path(const std::string& path) {
  return path == STDIO_NAME ? "standard input" : path;
}

namespace {

// An unnamed temporary file holding all of standard input, so that the
// reader's positional reads work on a pipe too; closed when released.
struct SpooledInput {
  // -1 means no descriptor. Copying is deleted so that two objects never close the same
  // descriptor.
  int fd = -1;
  SpooledInput() = default;
  SpooledInput(const SpooledInput&) = delete;
  SpooledInput& operator=(const SpooledInput&) = delete;
  ~SpooledInput() {
    if (fd >= 0) ::close(fd);
  }
};

// O_TMPFILE creates a nameless file in TMPDIR, or in /tmp when TMPDIR is unset or empty, so it
// disappears once closed. Input is read in 64 KiB chunks until end of file, retrying on EINTR.
// Each chunk is written out in full because write may be partial, and a write that returns 0 is
// reported as ENOSPC.
std::expected<void, std::string> spool_stdin(SpooledInput& spool) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
  spool.fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (spool.fd < 0) {
    return std::unexpected(fmt::format("cannot create a temporary file in {}: {}", dir,
                                       marrowvale::common::IoError::from_errno(errno).message()));
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("cannot read standard input: {}",
                                         marrowvale::common::IoError::from_errno(errno).message()));
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(spool.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        return std::unexpected(
            fmt::format("cannot copy standard input to {}: {}", dir,
                        marrowvale::common::IoError::from_errno(w < 0 ? errno : ENOSPC).message()));
      }
      done += w;
    }
  }
}

}  // namespace

// A regular file redirected into standard input is opened through /dev/stdin with no copy;
// anything else is spooled. spool must outlive open_reader, since its descriptor is what the /proc
// path names.
Result<marrowvale::dat::MvaReader> open_archive(const std::string& path,
                                                const marrowvale::dat::ReadLimits& limits) {
  std::string opened = path;
  SpooledInput spool;
  if (path == STDIO_NAME) {
    // Waiting for an archive to be typed helps no one.
    if (::isatty(STDIN_FILENO) == 1)
      return usage_error("standard input (-) is a terminal: pipe or redirect an archive into it");
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
      opened = "/dev/stdin";
    } else {
      if (auto s = spool_stdin(spool); !s) return fail(std::move(s).error());
      // The reader opens its own descriptor of the unnamed file.
      opened = fmt::format("/proc/self/fd/{}", spool.fd);
    }
  }
  auto reader = open_reader(opened, limits);
  if (!reader) {
    // "Failed to open file at {path}: ..." names the file already.
    if (path != STDIO_NAME &&
        reader.error().get<marrowvale::dat::dat_error::PathError>() != nullptr)
      return fail(std::move(reader).error());
    // Errors read from standard input, and any error other than a PathError, are wrapped so that
    // they name the user's path instead of /dev/stdin or the /proc path.
    return fail(Error::wrap(fmt::format("cannot open archive {}", shown_path(path)),
                            Error(std::move(reader).error())));
  }
  return std::move(*reader);
}

// Example for 1025 bytes: shift 10, below 1023, (1025 >> 10) * 10 = 10, plus (1 * 10 + 1023) >> 10
// = 1, so tenths is 11 and the text reads "1.1 KiB". For 1048575 bytes the KiB tenths reach 10240,
// so the MiB pass gives 10 tenths, "1.0 MiB".
std::string size_text(std::uint64_t bytes, bool exact) {
  if (exact) return fmt::format("{}", bytes);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // Tenths of the unit rounded up, as ls -lh and numfmt do, so that a size never
  // reads smaller than it is ("1.1 KiB" for 1025 bytes); integers keep it exact.
  // Past 1023.9 of a unit the tenths round up to 1024.0: such a value takes the next unit.
  std::size_t unit = 0;
  std::uint64_t tenths = 0;
  for (;; ++unit) {
    const unsigned shift = 10 * static_cast<unsigned>(unit + 1);
    const std::uint64_t below = (std::uint64_t{1} << shift) - 1;
    tenths = (bytes >> shift) * 10 + (((bytes & below) * 10 + below) >> shift);
    // EiB is the last unit, so the loop stops there whatever the tenths.
    if (tenths < 10240 || unit + 1 == std::size(kUnits)) break;
  }
  return fmt::format("{}.{} {}", tenths / 10, tenths % 10, kUnits[unit]);
}

std::string totals_text(const SizeTotals& totals, bool exact) {
  // A "-" ratio when nothing is stored avoids dividing by zero; size 300 and stored 100 give
  // "3.00".
  const std::string ratio = totals.stored == 0
                                ? "-"
                                : fmt::format("{:.2f}", static_cast<double>(totals.size) /
                                                            static_cast<double>(totals.stored));
  const auto shown = [exact](std::uint64_t n) {
    return exact ? fmt::format("{} bytes", n) : size_text(n, false);
  };
  return fmt::format("{}, stored {} (ratio {})", shown(totals.size), shown(totals.stored), ratio);
}

void print_ls_total(const LsArgs& args, const SizeTotals& totals, const Context& cx) {
  // Nothing is printed for JSON output or in quiet mode.
  if (args.json || cx.quiet()) return;
  fmt::print(cx.out, "total: {}, {}\n", counted(totals.entries, "entry", "entries"),
             totals_text(totals, args.bytes));
}

std::string counted(std::uint64_t n, std::string_view singular, std::string_view plural) {
  return fmt::format("{} {}", n, n == 1 ? singular : plural);
}

// Each set flag is named in a fixed order and joined with commas, so compressed plus checksum
// gives "compressed,checksum" and no flags give "-". Other bits are ignored.
std::string flags_text(std::uint8_t flags) {
  std::string out;
  if ((flags & marrowvale::dat::MVA_FLAG_COMPRESSED) != 0) out = "compressed";
  if ((flags & marrowvale::dat::MVA_FLAG_PRUNED) != 0) out += out.empty() ? "pruned" : ",pruned";
  if ((flags & marrowvale::dat::MVA_FLAG_CHECKSUM) != 0) {
    out += out.empty() ? "checksum" : ",checksum";
  }
  return out.empty() ? "-" : out;
}

// The bar is drawn only when not quiet and standard error is a terminal, so redirected logs get no
// carriage-return output.
Progress::Progress(const Context& cx, std::string_view what, std::uint64_t total_bytes)
    : err_(cx.err),
      what_(what),
      total_(total_bytes),
      enabled_(!cx.quiet() && ::isatty(::fileno(cx.err)) == 1),
      start_(now_seconds()) {}

void Progress::advance(std::uint64_t bytes) {
  done_ += bytes;
  // Redraws happen at most every 0.1 seconds, however often advance is called.
  if (enabled_ && now_seconds() - last_draw_ > 0.1) draw(false);
}

void Progress::finish() {
  // The work is done: the bar shows every mark whatever the estimate of the total was.
  done_ = std::max(done_, total_);
  if (enabled_) draw(true);
}

void Progress::draw(bool final) {
  last_draw_ = now_seconds();
  // The lower bound on elapsed avoids dividing by zero when a draw comes immediately after
  // construction.
  const double elapsed = std::max(last_draw_ - start_, 1e-9);
  // A zero total counts as complete.
  const double fraction = total_ ? static_cast<double>(done_) / static_cast<double>(total_) : 1.0;
  const double rate = static_cast<double>(done_) / elapsed / 1e6;
  // Assumes a constant rate: 2 seconds elapsed at a fraction of 0.25 gives 6 seconds remaining.
  const double eta = fraction > 0 ? elapsed * (1 - fraction) / fraction : 0;
  constexpr int kWidth = 30;
  // Whole marks by integer division, so a finished bar is never one short of full.
  const int filled = total_ ? static_cast<int>(std::min(done_, total_) * kWidth / total_) : kWidth;
  // The leading \r returns to the start of the line so each draw overwrites the last; only the
  // final draw ends the line.
  std::fprintf(err_, "\r%s [%s%s] %3.0f%% %8.1f MB/s ETA %5.1fs", what_.c_str(),
               std::string(static_cast<std::size_t>(filled), '#').c_str(),
               std::string(static_cast<std::size_t>(kWidth - filled), ' ').c_str(), fraction * 100,
               rate, eta);
  if (final) std::fputc('\n', err_);
  std::fflush(err_);
}

}  // namespace mva
