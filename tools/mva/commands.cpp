#include "commands.hpp"
#include "sources.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <new>
#include <system_error>

namespace mva {

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Flushes the report first, so the error follows it when both go to one file.
int report(const Failure& f, const Context& cx) {
  std::fflush(cx.out);
  std::fprintf(cx.err, "%s\n",
               marrowvale::common::render_error_chain("mva: error: ", f.error).c_str());
  return f.status;
}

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

int execute(const Command& command, const Context& cx) {
  const Status status = run_guarded(command, cx);
  if (!status) return report(status.error(), cx);
  // Output lost to a full disk or a closed pipe is a failure, not a success.
  if (std::fflush(cx.out) != 0 || std::ferror(cx.out))
    return report(Failure{Error("cannot write to standard output")}, cx);
  return *status;
}

Result<marrowvale::dat::MvaReader> open_archive(const std::string& path,
                                                const marrowvale::dat::ReadLimits& limits) {
  auto reader = open_reader(path, limits);
  if (reader) return std::move(*reader);
  // "Failed to open file at {path}: ..." names the file already.
  if (reader.error().get<marrowvale::dat::dat_error::PathError>() != nullptr)
    return fail(std::move(reader).error());
  return fail(
      Error::wrap(fmt::format("cannot open archive {}", path), Error(std::move(reader).error())));
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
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
  if (shift != 0 && v > (UINT64_MAX >> shift)) return std::nullopt;
  return v << shift;
}

std::optional<std::uint32_t> parse_file_id(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string flags_text(std::uint8_t flags) {
  std::string out;
  if ((flags & marrowvale::dat::MVA_FLAG_COMPRESSED) != 0) out = "compressed";
  if ((flags & marrowvale::dat::MVA_FLAG_PRUNED) != 0) out += out.empty() ? "pruned" : ",pruned";
  if ((flags & marrowvale::dat::MVA_FLAG_CHECKSUM) != 0) {
    out += out.empty() ? "checksum" : ",checksum";
  }
  return out.empty() ? "-" : out;
}

Progress::Progress(std::FILE* err, std::string_view what, std::uint64_t total_bytes)
    : err_(err),
      what_(what),
      total_(total_bytes),
      enabled_(::isatty(::fileno(err)) == 1),
      start_(now_seconds()) {}

void Progress::advance(std::uint64_t bytes) {
  done_ += bytes;
  if (enabled_ && now_seconds() - last_draw_ > 0.1) draw(false);
}

void Progress::finish() {
  if (enabled_) draw(true);
}

void Progress::draw(bool final) {
  last_draw_ = now_seconds();
  const double elapsed = std::max(last_draw_ - start_, 1e-9);
  const double fraction = total_ ? static_cast<double>(done_) / static_cast<double>(total_) : 1.0;
  const double rate = static_cast<double>(done_) / elapsed / 1e6;
  const double eta = fraction > 0 ? elapsed * (1 - fraction) / fraction : 0;
  constexpr int kWidth = 30;
  const int filled = static_cast<int>(fraction * kWidth);
  std::fprintf(err_, "\r%s [%s%s] %3.0f%% %8.1f MB/s ETA %5.1fs", what_.c_str(),
               std::string(static_cast<std::size_t>(filled), '#').c_str(),
               std::string(static_cast<std::size_t>(kWidth - filled), ' ').c_str(), fraction * 100,
               rate, eta);
  if (final) std::fputc('\n', err_);
  std::fflush(err_);
}

}  // namespace mva
