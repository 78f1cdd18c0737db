// repo, decode, emote and forge: the subcommands that read records.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <memory>

#include "commands.hpp"
#include "json.hpp"
#include "marrowvale/content/repository.hpp"
#include "marrowvale/forge/generate.hpp"
#include "write_commands.hpp"

namespace mva {

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;
namespace content = marrowvale::content;

namespace {

// Reads records from a directory (through the repository) or from one archive.
class Source {
 public:
  static std::expected<Source, content::Error> open(const std::string& path) {
    Source s;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      auto repo = content::ContentRepository::from_mva_dir(path, mount_options());
      if (!repo) return std::unexpected(std::move(repo).error());
      s.repo_ = std::make_unique<content::ContentRepository>(std::move(*repo));
      return s;
    }
    auto reader = dat::MvaReader::open(path, read_limits());
    if (!reader) return std::unexpected(content::Error(std::move(reader).error()));
    s.reader_ = std::make_unique<dat::MvaReader>(std::move(*reader));
    s.options_ = content::AssetReadOptions::for_archive(*s.reader_, path);
    return s;
  }

  template <class T>
  content::Result<T> read(std::string_view label) const {
    if (repo_) return repo_->read_asset<T>(label);
    return content::read_asset<T>(*reader_, label, options_);
  }

  content::Result<content::SoulEmoteCatalog> catalog() const {
    if (repo_) return repo_->read_soul_emote_catalog();
    return content::read_soul_emote_catalog(*reader_, options_);
  }

 private:
  std::unique_ptr<content::ContentRepository> repo_;
  std::unique_ptr<dat::MvaReader> reader_;
  content::AssetReadOptions options_;
};

// ---- repo ----

struct RepoArgs {
  std::string dir;
  bool json = false;
  std::vector<std::string> key;  // NS ID
};

int run_repo(const RepoArgs& a) {
  auto repo = content::ContentRepository::from_mva_dir(a.dir, mount_options());
  if (!repo) return report_error(repo.error());
  std::optional<dat::ResourceKey> key;
  if (!a.key.empty()) {
    auto id = parse_file_id(a.key[1]);
    if (!id) return report_chain({fmt::format("not a file id: '{}'", a.key[1])});
    key = dat::ResourceKey{a.key[0], *id};
  }
  const auto resolver = repo->resources();
  const auto winner = key ? resolver.find(*key) : std::nullopt;
  Json out{{"directory", dat::display_path(a.dir)},
           {"mounted", Json::array()},
           {"skipped", Json::array()}};
  for (std::size_t i = 0; i < repo->mounts().size(); ++i) {
    const auto& m = repo->mounts()[i];
    Json mount{
        {"precedence", i + 1}, {"path", dat::display_path(m.path)}, {"namespaces", m.namespaces}};
    if (key) {
      auto e = m.reader->find_entry_in_namespace(key->namespace_, key->file_id);
      if (e) {
        mount["entry"] = Json{{"size", e->size},
                              {"stored_size", e->comp_size},
                              {"pruned", e->pruned()},
                              {"wins", winner && winner->index == i}};
      } else {
        mount["entry"] = nullptr;
      }
    }
    out["mounted"].push_back(std::move(mount));
  }
  for (const auto& s : repo->skipped())
    out["skipped"].push_back(Json{{"path", dat::display_path(s.path)}, {"reason", s.reason}});
  if (a.json) {
    fmt::print("{}\n", out.dump(2));
    return 0;
  }
  fmt::print("{}: {} mounted, {} skipped\n", a.dir, repo->mounts().size(), repo->skipped().size());
  for (const auto& m : out["mounted"]) {
    fmt::print("  {}. {} [{}]\n", m["precedence"].get<std::size_t>(), m["path"].get<std::string>(),
               fmt::join(m["namespaces"].get<std::vector<std::string>>(), ", "));
    if (key) {
      const auto& e = m["entry"];
      if (e.is_null()) {
        fmt::print("       does not hold {}:0x{:08X}\n", key->namespace_, key->file_id);
      } else {
        fmt::print("       holds {}:0x{:08X}: size {}, stored {}{}{}\n", key->namespace_,
                   key->file_id, e["size"].get<std::uint32_t>(),
                   e["stored_size"].get<std::uint32_t>(), e["pruned"].get<bool>() ? ", pruned" : "",
                   e["wins"].get<bool>() ? "  <- wins" : "");
      }
    }
  }
  for (const auto& s : repo->skipped())
    fmt::print("  skipped {}: {}\n", dat::display_path(s.path), s.reason);
  if (key && !winner)
    fmt::print("no mounted archive holds {}:0x{:08X}\n", key->namespace_, key->file_id);
  return 0;
}

// ---- decode ----

struct DecodeArgs {
  std::string source, record;
  bool json = false;
};

template <class T>
int print_record(const Source& s, std::string_view label, bool json, void (*summary)(const T&)) {
  auto r = s.read<T>(label);
  if (!r) return report_error(r.error());
  if (json) {
    std::fflush(stdout);
    write_json(stdout, *r);
  } else {
    summary(*r);
  }
  return 0;
}

int run_decode(const DecodeArgs& a) {
  auto s = Source::open(a.source);
  if (!s) return report_error(s.error());
  if (a.record == "chargen") {
    return print_record<dat::CharGen>(
        *s, "character generator table", a.json, [](const dat::CharGen& g) {
          fmt::print("character generator table 0x{:08X}: {} starter areas, {} heritage groups\n",
                     g.id, g.starter_areas.size(), g.heritage_groups.size());
          for (const auto& area : g.starter_areas)
            fmt::print("  area {} ({} locations)\n", area.name, area.locations.size());
          std::vector<std::uint32_t> keys;
          for (const auto& [k, v] : g.heritage_groups) keys.push_back(k);
          std::ranges::sort(keys);
          for (auto k : keys) {
            const auto& h = g.heritage_groups.at(k);
            fmt::print("  heritage {} {}: {} templates, {} genders\n", k, h.name,
                       h.templates.size(), h.genders.size());
          }
        });
  }
  if (a.record == "spells") {
    return print_record<dat::SpellTable>(*s, "spell table", a.json, [](const dat::SpellTable& t) {
      std::size_t kinds[3] = {0, 0, 0};
      for (const auto& [k, spell] : t.spells) kinds[spell.extras.value.index()]++;
      fmt::print(
          "spell table 0x{:08X}: {} spells ({} enchantments, {} portal summons, {} other), {} "
          "spell sets\n",
          t.id, t.spells.size(), kinds[0], kinds[1], kinds[2], t.spell_sets.size());
    });
  }
  if (a.record == "chatpose") {
    return print_record<dat::ChatPoseTable>(
        *s, "chat pose table", a.json, [](const dat::ChatPoseTable& t) {
          fmt::print("chat pose table 0x{:08X}: {} tokens, {} poses\n", t.id,
                     t.chat_pose_hash.size(), t.chat_emote_hash.size());
        });
  }
  if (a.record == "kinematics") {
    return print_record<dat::MotionKinematics>(
        *s, "motion kinematics table", a.json, [](const dat::MotionKinematics& m) {
          fmt::print("motion kinematics 0x{:08X} version {}: {} setup defaults, {} tables\n", m.id,
                     m.version, m.setup_defaults.size(), m.tables.size());
        });
  }
  return report_chain({fmt::format(
      "unknown record '{}' (expected chargen, spells, chatpose or kinematics)", a.record)});
}

// ---- emote ----

int run_emote(const std::string& source, const std::string& token) {
  auto s = Source::open(source);
  if (!s) return report_error(s.error());
  auto catalog = s->catalog();
  if (!catalog) return report_error(catalog.error());
  auto r = catalog->resolve(token);
  if (!r) return report_chain({fmt::format("no soul emote token '{}'", token)});
  fmt::print("token:       {}\npose:        {}\nmy_emote:    {}\nother_emote: {}\n", r->token,
             r->pose, r->my_emote.value_or("(none)"), r->other_emote.value_or("(none)"));
  return 0;
}

// ---- forge ----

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
    if (!id) return report_chain({fmt::format("not a file id: '{}'", text)});
    omit.push_back(*id);
  }
  prepare_to_write();
  auto summary = marrowvale::forge::write_sample_archive(a.output, a.seed, a.scale, omit);
  if (!summary) return report_cannot_create(a.output, summary.error());
  fmt::print("forged {} with {} entries, {} payload bytes (seed {}, scale {})\n", a.output,
             summary->entries, summary->payload_bytes, a.seed, a.scale);
  return 0;
}

}  // namespace

void register_content_commands(CLI::App& app) {
  auto repo = std::make_shared<RepoArgs>();
  auto* c =
      app.add_subcommand("repo", "Mount a directory and show its archives in precedence order");
  c->add_option("DIR", repo->dir, "Directory of archives")->required();
  c->add_flag("--json", repo->json, "Print JSON");
  c->add_option("--key", repo->key, "NS ID: which archives hold the key and which one wins")
      ->expected(2);
  c->footer(
      "Precedence: an archive that declares more namespaces comes first; archives that declare "
      "as many are ordered by path, so by file name within DIR. For each key the first archive "
      "holding it unpruned wins, else the first holding it pruned.\n"
      "A patch that declares fewer namespaces than its base therefore ranks below the base and "
      "loses every key they share. To put a patch on top, declare in it every namespace of the "
      "base, even those it has no entries for, and give it a file name that sorts before the "
      "base's (`mva diff` declares them all and warns about such a name); or write the base's "
      "entries with `pack --pruned`, which any unpruned entry beats. `mva ls DIR --hidden` shows "
      "which archive wins each key.");
  c->callback([repo] { set_status(run_repo(*repo)); });

  auto decode = std::make_shared<DecodeArgs>();
  c = app.add_subcommand("decode", "Decode a record from a directory or one archive");
  c->add_option("SOURCE", decode->source, "Directory of archives, or one archive")->required();
  c->add_option("RECORD", decode->record, "chargen, spells, chatpose or kinematics")->required();
  c->add_flag("--json", decode->json, "Print the whole record as JSON");
  c->callback([decode] { set_status(run_decode(*decode)); });

  auto emote = std::make_shared<std::pair<std::string, std::string>>();
  c = app.add_subcommand("emote", "Resolve a soul emote token to its pose and texts");
  c->add_option("SOURCE", emote->first, "Directory of archives, or one archive")->required();
  c->add_option("TOKEN", emote->second, "Emote token, e.g. *wave*")->required();
  c->callback([emote] { set_status(run_emote(emote->first, emote->second)); });

  auto forge = std::make_shared<ForgeArgs>();
  c = app.add_subcommand("forge", "Write the synthetic sample archive (seeded, deterministic)");
  c->add_option("OUTPUT", forge->output, "Archive to write")->required();
  c->add_option("--seed", forge->seed, "Seed of the generator")->capture_default_str();
  c->add_option("--scale", forge->scale, "Multiplies the record sizes")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  c->add_option("--omit", forge->omit, "Leave out the record with this file id (repeatable)");
  c->callback([forge] { set_status(run_forge(*forge)); });
}

}  // namespace mva
