#include "commands.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <optional>

#include "marrowvale/dat/error.hpp"
#include "marrowvale/forge/generate.hpp"

namespace mva {

namespace {
int g_status = 0;

struct ForgeArgs {
  std::string output;
  std::uint64_t seed = 1;
  std::uint32_t scale = 1;
  std::vector<std::string> omit;
};

int run_forge(const ForgeArgs& a) {
  std::vector<std::uint32_t> omit;
  for (const auto& text : a.omit) {
    auto id = parse_file_id(text);
    if (!id) return report_error({fmt::format("not a file id: '{}'", text)});
    omit.push_back(*id);
  }
  auto summary = marrowvale::forge::write_sample_archive(a.output, a.seed, a.scale, omit);
  if (!summary) {
    std::vector<std::string> chain{summary.error().message()};
    if (auto cause = summary.error().source_message()) chain.push_back(*cause);
    return report_error(chain);
  }
  fmt::print("forged {} with {} entries, {} payload bytes (seed {}, scale {})\n", a.output, summary->entries,
             summary->payload_bytes, a.seed, a.scale);
  return 0;
}

}  // namespace

int last_status() { return g_status; }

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

int report_error(const std::vector<std::string>& chain) {
  if (chain.empty()) return 1;
  std::fprintf(stderr, "mva: error: %s\n", chain.front().c_str());
  for (std::size_t i = 1; i < chain.size(); ++i) std::fprintf(stderr, "  caused by: %s\n", chain[i].c_str());
  return 1;
}

void register_commands(CLI::App& app) {
  auto forge = std::make_shared<ForgeArgs>();
  auto* cmd = app.add_subcommand("forge", "Write the synthetic sample archive (seeded, deterministic)");
  cmd->add_option("OUTPUT", forge->output, "Archive to write")->required();
  cmd->add_option("--seed", forge->seed, "Seed of the generator")->capture_default_str();
  cmd->add_option("--scale", forge->scale, "Multiplies the record sizes")->capture_default_str()->check(CLI::PositiveNumber);
  cmd->add_option("--omit", forge->omit, "Leave out the record with this file id (repeatable)");
  cmd->callback([forge] { g_status = run_forge(*forge); });
}

}  // namespace mva
