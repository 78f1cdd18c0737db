#include "commands.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "marrowvale/dat/error.hpp"
#include "marrowvale/forge/generate.hpp"

namespace mva {

namespace {
int g_status = 0;

struct ForgeArgs {
  std::string output;
  std::uint64_t seed = 1;
  std::uint32_t scale = 1;
};

int run_forge(const ForgeArgs& a) {
  auto summary = marrowvale::forge::write_sample_archive(a.output, a.seed, a.scale);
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
  cmd->callback([forge] { g_status = run_forge(*forge); });
}

}  // namespace mva
