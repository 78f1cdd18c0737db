#include "commands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "layer_commands.hpp"
#include "update_commands.hpp"
#include "write_commands.hpp"

namespace mva {

namespace {
int g_status = 0;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

marrowvale::dat::ReadLimits& read_limits() {
  static marrowvale::dat::ReadLimits limits;
  return limits;
}

marrowvale::content::MountOptions mount_options() {
  return {.memory_mapped = false, .limits = read_limits()};
}

int last_status() {
  return g_status;
}
void set_status(int status) {
  g_status = status;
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

int report_chain(const std::vector<std::string>& chain) {
  if (chain.empty()) return 1;
  auto error = marrowvale::content::Error(chain.back());
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it)
    error = marrowvale::content::Error::wrap(*it, std::move(error));
  return report_error(error);
}

int report_error(const marrowvale::dat::DatError& e) {
  return report(e);
}

int report_error(const marrowvale::content::Error& e) {
  return report(e);
}

int report(marrowvale::common::ErrorRef e) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", marrowvale::common::render_error_chain("mva: error: ", e).c_str());
  return 1;
}

Progress::Progress(std::string_view what, std::uint64_t total_bytes)
    : what_(what),
      total_(total_bytes),
      enabled_(::isatty(STDERR_FILENO) == 1),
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
  std::fprintf(stderr, "\r%s [%s%s] %3.0f%% %8.1f MB/s ETA %5.1fs", what_.c_str(),
               std::string(static_cast<std::size_t>(filled), '#').c_str(),
               std::string(static_cast<std::size_t>(kWidth - filled), ' ').c_str(), fraction * 100,
               rate, eta);
  if (final) std::fputc('\n', stderr);
  std::fflush(stderr);
}

void register_commands(CLI::App& app) {
  register_archive_commands(app);
  register_write_commands(app);
  register_update_commands(app);
  register_content_commands(app);
  register_layer_commands(app);
}

}  // namespace mva
