// repo, decode, emote and forge: the subcommands that read records.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>

#include "commands.hpp"
#include "entries.hpp"
#include "marrowvale/content/repository.hpp"
#include "marrowvale/dat/record_json.hpp"
#include "marrowvale/forge/generate.hpp"
#include "progress.hpp"
#include "records.hpp"
#include "sources.hpp"
#include "write_commands.hpp"

namespace mva {

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;
namespace content = marrowvale::content;

namespace {

// Reads records from a directory (through the repository) or from one archive.
class Source {
 public:
  // Opens a directory through the repository or a single archive through a reader, whichever
  // open_source() produced. bytes() and catalog() use the repository when there is one and
  // otherwise the reader, so options_ is only consulted on the archive path.
  static Result<Source> open(const std::string& path, const Context& cx) {
    auto opened = open_source(path, cx);
    if (!opened) return fail(std::move(opened).error());
    Source s;
    s.repo_ = std::move(opened->repo);
    s.reader_ = std::move(opened->reader);
    // The read options are derived once from the archive and its path, then reused by every read
    // through this reader.
    if (s.reader_) s.options_ = content::AssetReadOptions::for_archive(*s.reader_, path);
    return s;
  }

  content::Result<dat::Bytes> bytes(const dat::ResourceKey& key, std::string_view label) const {
    if (repo_) return repo_->read_asset_bytes(key, label);
    return content::read_asset_bytes(*reader_, key, label, options_);
  }

  content::Result<content::SoulEmoteCatalog> catalog() const {
    if (repo_) return repo_->read_soul_emote_catalog();
    return content::read_soul_emote_catalog(*reader_, options_);
  }

 private:
  std::optional<content::ContentRepository> repo_;
  std::shared_ptr<const dat::MvaReader> reader_;
  content::AssetReadOptions options_;
};

// ---- repo ----

// The mounted archives in precedence order and the skipped ones; with a key,
// which mounts hold it and which one wins.
Json describe_repository(const RepoArgs& a, const content::ContentRepository& repo,
                         const std::optional<dat::ResourceKey>& key,
                         const std::optional<dat::LayeredResourceResolver::Winner>& winner) {
  // Precedence is the mount's position plus one, so the first mount is 1. With a key, each mount
  // is searched on its own, and a mount without the key gets a null "entry", which
  // print_repository() checks for.
  Json out{{"directory", dat::display_path(a.dir)},
           {"mounted", Json::array()},
           {"skipped", Json::array()}};
  for (std::size_t i = 0; i < repo.mounts().size(); ++i) {
    const auto& m = repo.mounts()[i];
    Json mount{
        {"precedence", i + 1}, {"path", dat::display_path(m.path)}, {"namespaces", m.namespaces}};
    if (key) {
      auto e = m.reader->find_entry_in_namespace(key->namespace_, key->file_id);
      if (e) {
        mount["entry"] = entry_json(*e);
        // The winner's index is zero-based like i: when mounts 0 and 1 both hold the key and the
        // winner index is 0, the first mount gets "wins": true and the second false.
        mount["entry"]["wins"] = winner && winner->index == i;
      } else {
        mount["entry"] = nullptr;
      }
    }
    out["mounted"].push_back(std::move(mount));
  }
  for (const auto& s : repo.skipped())
    out["skipped"].push_back(Json{{"path", dat::display_path(s.path)}, {"reason", s.reason}});
  return out;
}

// The text form of describe_repository().
void print_repository(const RepoArgs& a, const Json& d, const std::optional<dat::ResourceKey>& key,
                      bool found, const Context& cx) {
  // Prints from the JSON that describe_repository() built, so the text and JSON reports come from
  // one source and cannot disagree.
  fmt::print(cx.out, "{}: {} mounted, {} skipped\n", a.dir, d["mounted"].size(),
             d["skipped"].size());
  for (const auto& m : d["mounted"]) {
    fmt::print(cx.out, "  {}. {} [{}]\n", m["precedence"].get<std::size_t>(),
               m["path"].get<std::string>(),
               fmt::join(m["namespaces"].get<std::vector<std::string>>(), ", "));
    // Without a key, each mount prints only its path and namespaces.
    if (!key) continue;
    const auto& e = m["entry"];
    if (e.is_null()) {
      fmt::print(cx.out, "       does not hold {}\n", key_text(key->namespace_, key->file_id));
      continue;
    }
    fmt::print(cx.out, "       holds {}: size {}, stored {}{}{}\n",
               key_text(key->namespace_, key->file_id), e["size"].get<std::uint32_t>(),
               e["stored_size"].get<std::uint32_t>(), e["pruned"].get<bool>() ? ", pruned" : "",
               e["wins"].get<bool>() ? "  <- wins" : "");
  }
  for (const auto& s : d["skipped"])
    fmt::print(cx.out, "  skipped {}: {}\n", s["path"].get<std::string>(),
               s["reason"].get<std::string>());
  // found is whether the resolver named a winner; run_repo passes winner.has_value().
  if (key && !found)
    fmt::print(cx.out, "no mounted archive holds {}\n", key_text(key->namespace_, key->file_id));
}

}  // namespace

// The key is taken as a.key[0] for the namespace and a.key[1] for the id. Both are validated
// before the directory is mounted, so a bad key fails without reading any archive.
Status run_repo(const RepoArgs& a, const Context& cx) {
  std::optional<dat::ResourceKey> key;
  if (!a.key.empty()) {
    if (auto valid = namespace_arg(a.key[0]); !valid) return fail(std::move(valid).error());
    auto id = file_id_arg(a.key[1]);
    if (!id) return fail(std::move(id).error());
    key = dat::ResourceKey{a.key[0], *id};
  }
  auto repo = open_repository(a.dir, cx);
  if (!repo) return fail(std::move(repo).error());
  std::optional<dat::LayeredResourceResolver::Winner> winner;
  if (key) {
    // Only a failed lookup stops the command. The result goes into winner, whose emptiness is
    // later reported as no mount holding the key.
    auto found = repo->find(*key);
    if (!found) return fail(std::move(found).error());
    winner = std::move(*found);
  }
  const Json described = describe_repository(a, *repo, key, winner);
  if (a.json) {
    fmt::print(cx.out, "{}\n", described.dump(2));
  } else {
    print_repository(a, described, key, winner.has_value(), cx);
  }
  return 0;
}

// ---- decode ----

namespace {

// The heritage keys are copied out and sorted so that groups print in ascending key order,
// whatever order the map iterates in.
void print_summary(std::FILE* out, const dat::CharGen& g) {
  fmt::print(out, "{} 0x{:08X}: {} starter areas, {} heritage groups\n",
             content::record_entry<dat::CharGen>.label, g.id, g.starter_areas.size(),
             g.heritage_groups.size());
  for (const auto& area : g.starter_areas)
    fmt::print(out, "  area {} ({})\n", area.name,
               counted(area.locations.size(), "location", "locations"));
  std::vector<std::uint32_t> keys;
  for (const auto& [k, v] : g.heritage_groups) keys.push_back(k);
  std::ranges::sort(keys);
  for (auto k : keys) {
    // at() cannot throw here, because every key was just taken from this map.
    const auto& h = g.heritage_groups.at(k);
    fmt::print(out, "  heritage {} {}: {} templates, {} genders\n", k, h.name, h.templates.size(),
               h.genders.size());
  }
}

// Spells are counted by the index of the alternative their extras hold: 0 counts as enchantment, 1
// as portal summon and 2 as other. A spell holding alternative 1 adds to kinds[1].
void print_summary(std::FILE* out, const dat::SpellTable& t) {
  std::size_t kinds[3] = {0, 0, 0};
  for (const auto& [k, spell] : t.spells) kinds[spell.extras.value.index()]++;
  fmt::print(out,
             "{} 0x{:08X}: {} spells ({} enchantments, {} portal summons, {} other), {} "
             "spell sets\n",
             content::record_entry<dat::SpellTable>.label, t.id, t.spells.size(), kinds[0],
             kinds[1], kinds[2], t.spell_sets.size());
}

// Tokens are counted from chat_pose_hash and poses from chat_emote_hash.
void print_summary(std::FILE* out, const dat::ChatPoseTable& t) {
  fmt::print(out, "{} 0x{:08X}: {} tokens, {} poses\n",
             content::record_entry<dat::ChatPoseTable>.label, t.id, t.chat_pose_hash.size(),
             t.chat_emote_hash.size());
}

void print_summary(std::FILE* out, const dat::MotionKinematics& m) {
  fmt::print(out, "{} 0x{:08X} version {}: {} setup defaults, {} tables\n",
             content::record_entry<dat::MotionKinematics>.label, m.id, m.version,
             m.setup_defaults.size(), m.tables.size());
}

// Each summary starts with the record's label from the registry; a record kind
// without a summary of its own prints its label and id.
template <class T>
void print_summary(std::FILE* out, const T& r) {
  // Overload resolution prefers the exact non-template overloads above, so only the other record
  // kinds reach this one.
  fmt::print(out, "{} 0x{:08X}\n", content::record_entry<T>.label, r.id);
}

void print_summary(std::FILE* out, const Record& record) {
  // The visit calls whichever print_summary overload matches the alternative the record holds.
  std::visit([out](const auto& r) { print_summary(out, r); }, record);
}

}  // namespace

// A record is decoded in one of two ways. By name, the kind is looked up by name and read at that
// kind's own key. By NAMESPACE ID, the kind is chosen from the file id and read at that key.
Status run_decode(const DecodeArgs& a, const Context& cx) {
  // What to decode is checked before the source is read: a misspelt record
  // or a bad key is a usage error, whatever the source holds.
  const RecordKind* kind = nullptr;
  std::optional<dat::ResourceKey> key;
  if (!a.id) {
    kind = record_kind_named(a.record);
    if (kind == nullptr) {
      return usage_error(fmt::format("unknown record '{}' (expected {}, or NAMESPACE ID)", a.record,
                                     record_names()));
    }
  } else {
    if (auto valid = namespace_arg(a.record); !valid) return fail(std::move(valid).error());
    auto id = file_id_arg(*a.id);
    if (!id) return fail(std::move(id).error());
    kind = record_kind_for(*id);
    // An id with no decoder is a failure with status 1, not a usage error.
    if (kind == nullptr) return fail(no_decoder_message(a.record, *id));
    key = dat::ResourceKey{a.record, *id};
  }
  auto s = Source::open(a.source, cx);
  if (!s) return fail(std::move(s).error());
  // value_or() picks the explicit key when one was given, and otherwise the fixed key of the named
  // kind.
  auto bytes = s->bytes(key.value_or(kind->key()), kind->label);
  if (!bytes) return fail(std::move(bytes).error());
  // Decoding is bounded by the same limits as the archives the command opens.
  auto record = kind->decode(*bytes, cx.limits);
  if (!record) return fail(std::move(record).error());
  if (a.json) {
    // The JSON is streamed through the callback straight to cx.out. The newline is added
    // afterwards to end the output line.
    write_record_json([&cx](std::string_view t) { std::fwrite(t.data(), 1, t.size(), cx.out); },
                      *record);
    std::fputc('\n', cx.out);
  } else {
    print_summary(cx.out, *record);
  }
  return 0;
}

// ---- emote ----

Status run_emote(const EmoteArgs& a, const Context& cx) {
  // Either kind of source gives the same catalog. A token it cannot resolve is a failure with
  // status 1.
  auto s = Source::open(a.source, cx);
  if (!s) return fail(std::move(s).error());
  auto catalog = s->catalog();
  if (!catalog) return fail(std::move(catalog).error());
  auto r = catalog->resolve(a.token);
  if (!r) return fail(fmt::format("no soul emote token '{}'", a.token));
  // Texts the pose lacks print as "(none)".
  fmt::print(cx.out, "token:       {}\npose:        {}\nmy_emote:    {}\nother_emote: {}\n",
             r->token, r->pose, r->my_emote.value_or("(none)"), r->other_emote.value_or("(none)"));
  return 0;
}

// ---- forge ----

Status run_forge(const ForgeArgs& a, const Context& cx) {
  // Every omitted id is parsed before anything is written, so one bad id leaves the output path
  // untouched.
  std::vector<std::uint32_t> omit;
  for (const auto& text : a.omit) {
    auto id = file_id_arg(text);
    if (!id) return fail(std::move(id).error());
    omit.push_back(*id);
  }
  prepare_to_write();
  // An existing output file is refused unless force is set; this check happens before the archive
  // is generated.
  if (auto r = refuse_existing(a.output, a.force); !r) return fail(std::move(r).error());
  auto summary = marrowvale::forge::write_sample_archive(marrowvale::dat::path_from_utf8(a.output),
                                                         a.seed, a.scale, omit);
  // A failed write is reported as being unable to create the output, with the library's error as
  // the cause.
  if (!summary) return fail(cannot_create(a.output, summary.error()));
  // Under -q the forge succeeds silently, with no summary line.
  if (cx.quiet()) return 0;
  fmt::print(cx.out, "forged {} with {}, {} payload bytes (seed {}, scale {})\n", a.output,
             counted(summary->entries, "entry", "entries"), summary->payload_bytes, a.seed,
             a.scale);
  return 0;
}

}  // namespace mva
