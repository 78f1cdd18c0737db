// The command line: one block per subcommand binds its options to the fields
// of its argument struct; parsing picks the command and fills the context.

#include "cli.hpp"

#include "records.hpp"

#include <CLI/CLI.hpp>
#include <marrowvale/version.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mva {

namespace {

// Help texts shared by the options of several subcommands.
constexpr const char* FORCE_HELP = "Replace OUTPUT if it exists";
constexpr const char* ARCHIVE_IN_HELP =
    "Archive to read: a path, an http(s) URL, or - for standard input";
constexpr const char* BYTES_IN_HELP = "Sizes as exact byte counts, not as KiB, MiB, GiB";
constexpr const char* SOURCE_HELP = "Directory of archives, or one archive (- for standard input)";
// Past about 215 a forged record's map outgrows the 16-bit count its layout
// stores; 200 keeps a margin (about 7 MB of archive).
constexpr unsigned MAX_FORGE_SCALE = 200;
// More threads than this only cost memory (a few batches each) on any machine mva runs on.

// The write flags, each declared once here: a command adds those it takes,
// where its help lists them. A command that changes an archive in place
// speaks of the new payloads, and of the signature an update drops.
class WriteFlagGroup {
 public:
  enum class Target { new_archive, in_place };
  // Holds references to the command and to a WriteFlags that lives inside the Args add_command
  // keeps alive, so the bound fields outlive parsing.
  WriteFlagGroup(CLI::App* command, WriteFlags& flags, Target target)
      : command_(command), flags_(flags), in_place_(target == Target::in_place) {}

  // Each adder returns the group so calls chain, and the order of calls is the order the options
  // appear in help.
  WriteFlagGroup& compress() {
    command_->add_flag("--no-compress", flags_.no_compress,
                       in_place_ ? "Store the new payloads raw" : "Store every payload raw");
    // Checked at parse time against 1 to MAX_LEVEL, so a level out of range is a parse error,
    // usage status 2.
    command_
        ->add_option("--level", flags_.level,
                     fmt::format("zstd level of the compressed payloads, 1 (fastest) to {} "
                                 "(smallest); {} by default",
                                 marrowvale::dat::WriteOptions::MAX_LEVEL,
                                 marrowvale::dat::WriteOptions::DEFAULT_LEVEL))
        ->option_text("N")
        ->check(CLI::Range(1, marrowvale::dat::WriteOptions::MAX_LEVEL));
    return *this;
  }
  WriteFlagGroup& checksum() {
    command_->add_flag(
        "--checksum", flags_.checksum,
        in_place_ ? "Checksum the new payloads (the default when every entry has a checksum)"
                  : "Store a CRC-24 of each payload, checked by verify (older readers ignore it)");
    return *this;
  }
  WriteFlagGroup& hints() {
    command_->add_flag("--hints", flags_.hints,
                       in_place_ ? "Add lookup hints; an archive that has them keeps them"
                                 : "Write lookup hints after the index, so that a lookup reads "
                                   "one small window of it: for archives read over a network "
                                   "(older readers ignore them)");
    return *this;
  }
  // Takes a key file path; the in-place wording adds that without --sign the archive is left
  // unsigned.
  WriteFlagGroup& sign() {
    std::string help =
        "Sign the archive with the secret key in this file (mva keygen writes one); readers that "
        "trust its public key then check every read against it";
    if (in_place_) help += "; without it the archive is left unsigned";
    command_->add_option("--sign", flags_.sign, std::move(help))->option_text("KEY");
    return *this;
  }
  WriteFlagGroup& jobs() {
    // Accepts 0 through MAX_JOBS; anything outside fails parsing.
    command_
        ->add_option("-j,--jobs", flags_.jobs,
                     "Threads that compress payloads (default, or 0: one per processor "
                     "available); the archive is the same for any number")
        ->option_text("N")
        ->check(CLI::Range(0U, marrowvale::dat::WriteOptions::MAX_JOBS));
    return *this;
  }

 private:
  CLI::App* command_;
  WriteFlags& flags_;
  bool in_place_;
};
using Target = WriteFlagGroup::Target;

// The output flags, each spelled once here: what a command prints (--json,
// --bytes) and whether it replaces a file it writes (-f). The help says what
// the command prints or replaces.
struct OutputFlagGroup {
  // Built as a temporary around one command, as in OutputFlagGroup{ls}; each adder binds a bool
  // the caller passes.
  CLI::App* command;

  const OutputFlagGroup& json(bool& flag, std::string help) const {
    command->add_flag("--json", flag, std::move(help));
    return *this;
  }
  const OutputFlagGroup& bytes(bool& flag) const {
    command->add_flag("--bytes", flag, BYTES_IN_HELP);
    return *this;
  }
  // The default help speaks of OUTPUT; commands whose written file has another name pass their own
  // text.
  const OutputFlagGroup& force(bool& flag, std::string help = FORCE_HELP) const {
    command->add_flag("-f,--force", flag, std::move(help));
    return *this;
  }
};

// The command that parsing selects; filled by the callback of its subcommand.
struct Selection {
  // Empty until a subcommand callback fills it; parse_command_line then moves it into the
  // invocation.
  Command command;
};

// Adds subcommand `name`, whose options bind to the fields of the returned
// Args; when it is the one given, `selection` runs `run` over them.
template <class Args>
std::pair<CLI::App*, Args*> add_command(CLI::App& app, Selection& selection, std::string name,
                                        std::string help,
                                        Status (*run)(const Args&, const Context&)) {
  // Held by shared_ptr so that both the subcommand callback and, later, the command closure own
  // it; the raw pointer returned lets the caller bind options to its fields, where the parsed
  // values land and where run reads them.
  auto args = std::make_shared<Args>();
  auto* sub = app.add_subcommand(std::move(name), std::move(help));
  // Runs only for the subcommand that was parsed, so at most one command is set; selection is
  // captured by reference and must outlive parsing.
  sub->callback([&selection, args, run] {
    selection.command = [args, run](const Context& cx) { return run(*args, cx); };
  });
  return {sub, args.get()};
}

void add_archive_commands(CLI::App& app, Selection& s) {
  auto [info, i] = add_command<InfoArgs>(
      app, s, "info", "Validate an archive and print its header and namespaces", run_info);
  // A required positional, so leaving it out is a parse error.
  info->add_option("ARCHIVE", i->archive, ARCHIVE_IN_HELP)->required();
  OutputFlagGroup{info}.bytes(i->bytes);

  auto [ls, l] = add_command<LsArgs>(
      app, s, "ls",
      "List the index records of an archive in index order, or the merged view of a directory: "
      "every key once, with the layer that wins it",
      run_ls);
  ls->add_option("ARCHIVE", l->archive, "Archive (- for standard input), or directory of archives")
      ->required();
  // Optional: run_ls filters only when a value was given.
  ls->add_option("--namespace", l->ns, "Only this namespace");
  OutputFlagGroup{ls}.json(l->json, "One JSON object per record");
  ls->add_flag("--hidden", l->hidden, "Directory: also list the entries each winner hides");
  OutputFlagGroup{ls}.bytes(l->bytes);

  auto [get, g] = add_command<GetArgs>(
      app, s, "get",
      "Write payloads, decompressed, to standard output or a file, one after the other", run_get);
  get->add_option("ARCHIVE", g->archive, ARCHIVE_IN_HELP)->required();
  get->add_option("NS", g->ns, "Namespace label")->required();
  // Required and taking several values, so run_get always has at least one id or range.
  get->add_option("ID", g->ids, "File ids or FIRST-LAST ranges, in hex as ls prints them")
      ->required();
  get->add_option("-o,--output", g->output, "Write to this file instead (- for standard output)");
  OutputFlagGroup{get}.force(g->force, "Replace the --output file if it exists");

  auto [verify, v] = add_command<VerifyArgs>(
      app, s, "verify",
      "Read and decompress every entry, checking stored checksums; one report per archive and, "
      "for several, a summary; exit 0 only when all are sound. With --trust, each archive must "
      "also be signed by a trusted key, and every entry match its signed hash",
      run_verify);
  // Required, so run_verify always has at least one archive.
  verify->add_option("ARCHIVE", v->archives, "Archives to check (- for standard input)")
      ->required();
}

void add_write_commands(CLI::App& app, Selection& s) {
  auto [pack, p] = add_command<PackArgs>(app, s, "pack",
                                         "Pack folders of payloads into a new archive", run_pack);
  pack->add_option("OUTPUT", p->output, "Archive to write")->required();
  pack->add_option("SOURCES", p->sources,
                   "NS=DIR (files named ID or ID.bin, hex), or DIR that unpack wrote (its "
                   "manifest.tsv gives each entry's namespace, id, type id and flags)")
      ->required();
  // Help lists compression, --pruned and --force, then checksum, hints, signing and jobs, in call
  // order.
  WriteFlagGroup pack_flags(pack, p->write, Target::new_archive);
  pack_flags.compress();
  pack->add_flag("--pruned", p->pruned, "Mark every entry as pruned");
  OutputFlagGroup{pack}.force(p->force);
  pack_flags.checksum().hints().sign().jobs();

  auto [unpack, u] = add_command<UnpackArgs>(
      app, s, "unpack",
      "Write payloads to DIR/<namespace>/<FILE_ID>.bin and their entries to DIR/manifest.tsv, "
      "which `pack OUTPUT DIR` reads back",
      run_unpack);
  unpack->add_option("ARCHIVE", u->archive, ARCHIVE_IN_HELP)->required();
  unpack->add_option("DIR", u->dir, "Target directory")->required();
  unpack->add_option("NS", u->ns, "Only this namespace");
  unpack->add_option("ID", u->ids, "Only these file ids or FIRST-LAST ranges of NS");
  OutputFlagGroup{unpack}.force(u->force, "Replace existing files");
}

void add_update_commands(CLI::App& app, Selection& s) {
  auto [add, a] = add_command<AddArgs>(
      app, s, "add", "Add or replace entries in place from folders of payloads", run_add);
  add->add_option("ARCHIVE", a->archive, "Archive to update")->required();
  add->add_option("SOURCES", a->sources, "NS=DIR, or DIR that unpack wrote, as pack takes them")
      ->required();
  WriteFlagGroup add_flags(add, a->write, Target::in_place);
  add_flags.compress();
  add->add_flag("--pruned", a->pruned, "Mark the new entries as pruned");
  // add takes no --jobs, unlike pack.
  add_flags.checksum().hints().sign();

  auto [rm, r] = add_command<RmArgs>(app, s, "rm", "Remove entries in place", run_rm);
  rm->add_option("ARCHIVE", r->archive, "Archive to update")->required();
  rm->add_option("NS", r->ns, "Namespace label")->required();
  rm->add_option("ID", r->ids, "File ids, in hex as ls prints them")->required();
  // rm takes only --sign, so a temporary group is enough.
  WriteFlagGroup(rm, r->write, Target::in_place).sign();

  auto [compact, c] = add_command<CompactArgs>(
      app, s, "compact", "Rewrite an archive without its dead bytes", run_compact);
  compact->add_option("ARCHIVE", c->archive, "Archive to compact")->required();
  // compact takes hints and signing but no compression flags.
  WriteFlagGroup(compact, c->write, Target::in_place).hints().sign();

  auto [keygen, k] = add_command<KeygenArgs>(
      app, s, "keygen",
      "Write a new Ed25519 secret key to KEY (mode 0600) and its public key to KEY.pub",
      run_keygen);
  keygen->add_option("KEY", k->key, "Secret key file to write")->required();
  OutputFlagGroup{keygen}.force(k->force, "Replace KEY and KEY.pub if they exist");

  auto [sign, g] = add_command<SignArgs>(
      app, s, "sign", "Sign an archive in place; a cut at any point leaves it as it was or signed",
      run_sign);
  sign->add_option("ARCHIVE", g->archive, "Archive to sign")->required();
  // A required option rather than a positional.
  sign->add_option("--key", g->key, "Secret key file (mva keygen writes one)")
      ->option_text("KEY")
      ->required();
}

void add_content_commands(CLI::App& app, Selection& s) {
  auto [repo, r] = add_command<RepoArgs>(
      app, s, "repo", "Mount a directory and show its archives in precedence order", run_repo);
  repo->add_option("DIR", r->dir, "Directory of archives")->required();
  OutputFlagGroup{repo}.json(r->json, "Print JSON");
  // Takes exactly two values: the namespace and the hex id.
  repo->add_option("--key", r->key, "NS ID (hex): which archives hold the key and which one wins")
      ->expected(2);
  repo->footer(
      "Precedence: an archive that declares more namespaces comes first; archives that declare "
      "as many are ordered by path, so by file name within DIR. For each key the first archive "
      "holding it unpruned wins, else the first holding it pruned.\n"
      "A patch that declares fewer namespaces than its base therefore ranks below the base and "
      "loses every key they share. To put a patch on top, declare in it every namespace of the "
      "base, even those it has no entries for, and give it a file name that sorts before the "
      "base's (`mva diff` declares them all and warns about such a name); or write the base's "
      "entries with `pack --pruned`, which any unpruned entry beats. `mva ls DIR --hidden` shows "
      "which archive wins each key.");

  auto [decode, d] = add_command<DecodeArgs>(
      app, s, "decode", "Decode a record from a directory or one archive", run_decode);
  decode->add_option("SOURCE", d->source, SOURCE_HELP)->required();
  // The help lists record names from record_names(), built when the command line is set up.
  decode
      ->add_option("RECORD", d->record,
                   record_names() +
                       "; or, followed by ID, the namespace of any entry whose file type has a "
                       "decoder")
      ->required();
  // Optional; given with ID, RECORD is read as a namespace.
  decode->add_option("ID", d->id, "File id (hex) of the entry to decode in namespace RECORD");
  OutputFlagGroup{decode}.json(d->json, "Print the whole record as JSON");

  auto [emote, e] = add_command<EmoteArgs>(
      app, s, "emote", "Resolve a soul emote token to its pose and texts", run_emote);
  emote->add_option("SOURCE", e->source, SOURCE_HELP)->required();
  emote->add_option("TOKEN", e->token, "Emote token, e.g. *wave*")->required();

  auto [forge, f] = add_command<ForgeArgs>(
      app, s, "forge", "Write the synthetic sample archive (seeded, deterministic)", run_forge);
  forge->add_option("OUTPUT", f->output, "Archive to write")->required();
  // Shows the field's initial value in help.
  forge->add_option("--seed", f->seed, "Seed of the generator")->capture_default_str();
  forge->add_option("--scale", f->scale, "Multiplies the record sizes")
      ->capture_default_str()
      ->check(CLI::Range(1U, MAX_FORGE_SCALE));
  forge->add_option("--omit", f->omit, "Leave out the record with this file id, hex (repeatable)");
  OutputFlagGroup{forge}.force(f->force);
}

void add_layer_commands(CLI::App& app, Selection& s) {
  auto [merge, m] = add_command<MergeArgs>(
      app, s, "merge",
      "Flatten a stack into one archive: for every key the winning entry, stored bytes, type "
      "id and flags copied as they are",
      run_merge);
  merge->add_option("OUTPUT", m->output, "Archive to write")->required();
  merge
      ->add_option("SOURCES", m->sources,
                   "Archives, or directories mounted as `repo` mounts them; the first is on top")
      ->required();
  OutputFlagGroup{merge}.force(m->force);
  // merge takes hints and signing but no compression flags.
  WriteFlagGroup(merge, m->write, Target::new_archive).hints().sign();

  auto [diff, d] = add_command<DiffArgs>(
      app, s, "diff",
      "Write PATCH with every entry of NEW that OLD lacks or holds otherwise, so that PATCH "
      "stacked above OLD answers as NEW; lists what a patch cannot express",
      run_diff);
  diff->add_option("OLD", d->old_source, "Archive or directory")->required();
  diff->add_option("NEW", d->new_source, "Archive or directory")->required();
  diff->add_option("-o,--output", d->patch, "Patch archive to write")->required();
  OutputFlagGroup{diff}.json(d->json, "One JSON object per line");
  OutputFlagGroup{diff}.force(d->force, "Replace PATCH if it exists");
  // Same write flags as merge.
  WriteFlagGroup(diff, d->write, Target::new_archive).hints().sign();
}

#if MVA_SERVE
// Registered only when built with MVA_SERVE.
void add_serve_command(CLI::App& app, Selection& s) {
  auto [serve, v] = add_command<ServeArgs>(
      app, s, "serve",
      "Serve a read-only explorer of a stack of archives to a browser, with its JSON API",
      run_serve);
  serve->add_option("SOURCES", v->sources,
                    "Archives, directories or http(s) URLs, stacked as `merge` stacks them; the "
                    "first is on top");
  serve->add_option("--bind", v->bind, "Address to listen on")->capture_default_str();
  // 0 through 65535; 0 lets the system pick.
  serve->add_option("--port", v->port, "Port to listen on; 0 picks a free one")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  serve->add_flag("--open", v->open, "Open the explorer in the desktop's browser");
  serve
      ->add_option("--allow-host", v->allow_hosts,
                   "Also answer requests whose Host header gives NAME (repeatable); others are "
                   "refused, against DNS rebinding")
      ->option_text("NAME");
  // Checked between 1 and one million requests per second.
  serve
      ->add_option("--rate", v->rate,
                   "Requests per second each client may make, in bursts of twice as many; "
                   "more are answered 429")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 1e6));
  // Takes exactly two values, OLD then NEW.
  serve->add_option("--diff", v->diff, "Also show what NEW changes against OLD")
      ->expected(2)
      ->option_text("OLD NEW");
  serve->footer(
      "Prints the address it serves on, then serves until interrupted (Ctrl-C). Without "
      "SOURCES, the explorer shows NEW of --diff. The JSON API: GET /api/layers, "
      "/api/entries?namespace=NS&after=NS:ID&limit=N, /api/entry?namespace=NS&id=ID, "
      "/api/payload?namespace=NS&id=ID, /api/decode?record=NAME or ?namespace=NS&id=ID, "
      "/api/diff?after=NS:ID.");
}
#endif

// Edits (insertions, deletions, substitutions) that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the edit table: after row i, row[j] is the distance from a's first i characters to
  // b's first j. "lss" against "ls" ends with row 3, 2, 1, so the result is 1.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // diagonal carries the previous row's value at j - 1, saved in above before each overwrite.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // A deletion from above, an insertion from the left, or a substitution (free on a match)
      // from the diagonal.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The word the user gave as the subcommand: the first argument that is
// neither an option nor the value of --max-payload.
std::optional<std::string_view> subcommand_word(int argc, const char* const* argv) {
  // argv[0] is skipped; --max-payload and --trust take their value as the next argument, so ++i
  // steps over it, while any other token starting with '-' is passed over alone.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--max-payload" || arg == "--trust") {
      ++i;
    } else if (!arg.starts_with('-')) {
      return arg;
    }
  }
  return std::nullopt;
}

// "unknown subcommand 'lss'", with the subcommands two edits or fewer away.
std::optional<std::string> unknown_subcommand(const CLI::App& app, int argc,
                                              const char* const* argv) {
  const auto word = subcommand_word(argc, argv);
  if (!word) return std::nullopt;
  std::vector<std::string> close;
  for (const auto* sub : app.get_subcommands({})) {
    // A word naming a real subcommand means the parse error is about something else, so no message
    // is made.
    if (sub->get_name() == *word) return std::nullopt;
    const std::size_t d = edit_distance(*word, sub->get_name());
    // d below the word's length keeps short words from matching everything: "x" against "rm" is 2
    // edits, not below 1, so it is not suggested; "lss" against "ls" is 1, so it is.
    if (d <= 2 && d < word->size()) close.push_back("'" + sub->get_name() + "'");
  }
  std::string message = fmt::format("unknown subcommand '{}'", *word);
  // One close name is offered alone; several are joined into one list.
  if (close.size() == 1) message += fmt::format(" (did you mean {}?)", close.front());
  if (close.size() > 1)
    message += fmt::format(" (did you mean one of {}?)", fmt::join(close, ", "));
  return message;
}

}  // namespace

std::expected<Invocation, int> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"mva: pack, inspect, verify and decode MVA archives"};
  // Exactly one subcommand must be given.
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", "mva " MARROWVALE_VERSION, "Print the version and exit");
  // Global options may follow the subcommand's name.
  app.fallthrough();
  // Every parse error gets the mva prefix and a pointer to --help.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return fmt::format("mva: error: {}\nRun with --help for more information.\n", e.what());
  });
  Invocation invocation;
  // Each flag sets verbosity directly in the context being built.
  app.add_flag_callback(
      "-q,--quiet", [&invocation] { invocation.context.verbosity = Verbosity::quiet; },
      "Print only results and errors: no notes, progress or summary lines");
  app.add_flag_callback(
      "-v,--verbose", [&invocation] { invocation.context.verbosity = Verbosity::verbose; },
      "Also list on standard error each entry read or written");
  app.add_option("--max-payload")
      ->description(fmt::format("Refuse payloads larger than SIZE bytes (suffixes KiB, MiB, GiB; "
                                "default {}MiB)",
                                marrowvale::dat::ReadOptions{}.max_payload_size >> 20))
      ->check(CLI::Validator(
          [](const std::string& text) {
            // An empty string accepts the text; otherwise the message names it.
            return parse_size(text) ? std::string() : "not a size: '" + text + "'";
          },
          "SIZE"))
      ->each([&invocation](const std::string& text) {
        // Each value given is stored in turn as the new payload limit.
        invocation.context.limits.max_payload_size = parse_size(text).value_or(0);
      });
  app.add_flag_callback(
      "--verify-checksums", [&invocation] { invocation.context.limits.verify_checksums = true; },
      "Check the stored checksum of every payload read");
  // Collected as paths during parsing and read only after parsing succeeded.
  std::vector<std::string> trusted;
  app.add_option("--trust", trusted,
                 "Trust the publisher whose public key is in this file (repeatable): every "
                 "archive read must be signed by a trusted key, and every window and payload "
                 "read matches its signed hash")
      ->option_text("PUB");
  Selection selection;
  add_archive_commands(app, selection);
  add_write_commands(app, selection);
  add_update_commands(app, selection);
  add_content_commands(app, selection);
  add_layer_commands(app, selection);
#if MVA_SERVE
  add_serve_command(app, selection);
#endif
  // After the subcommands, which would otherwise inherit it.
  app.footer(
      "File ids are hexadecimal everywhere, as mva prints them: 1 to 8 digits, 0x optional "
      "(0E000004, 0xE000004). An archive argument of - reads standard input, and get -o - writes "
      "standard output; write ./- for a file named -. Commands that write a file refuse to "
      "replace one that exists unless given -f (--force).\n"
      "Exit status: 0 done, 1 a failed operation (or a check that found faults), 2 a usage "
      "error.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Only when no subcommand was parsed and the error is a real failure rather than --help or
    // --version, which exit 0; the unknown-subcommand message then replaces CLI11's and returns
    // usage status 2.
    if (e.get_exit_code() != 0 && app.get_subcommands().empty()) {
      if (auto unknown = unknown_subcommand(app, argc, argv)) {
        std::fprintf(stderr, "mva: error: %s\nRun with --help for the list of subcommands.\n",
                     unknown->c_str());
        return std::unexpected(2);
      }
    }
    // app.exit prints the help, version or error; a 0 from --help or --version stays 0, and every
    // other parse failure becomes usage status 2.
    const int code = app.exit(e);
    return std::unexpected(code == 0 ? 0 : 2);
  }
  // Each key file is read into the trust settings; an unreadable one is a failed operation, status
  // 1, not a usage error.
  for (const auto& path : trusted) {
    auto& trust = invocation.context.limits.trust;
    if (auto read = marrowvale::dat::trust_key_file(trust, marrowvale::dat::path_from_utf8(path));
        !read) {
      std::fprintf(stderr, "mva: error: cannot read a trusted key: %s\n",
                   read.error().message().c_str());
      return std::unexpected(1);
    }
    // Set once any key was read; without --trust it keeps its default.
    invocation.context.limits.trust.require = true;
  }
  // The closure owns the Args through its shared_ptr, so it stays valid after app and selection
  // are gone.
  invocation.command = std::move(selection.command);
  return invocation;
}

}  // namespace mva
