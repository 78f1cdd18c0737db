#pragma once
// The subcommands of the mva tool: each is a function from its parsed
// arguments to a Status, writing its report to the context's streams. The
// command line is parsed in cli.cpp; errors are printed in one place, execute().

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "context.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/write_options.hpp"
#include "serve/guard.hpp"
#include "text.hpp"

namespace mva {

struct InfoArgs {
  std::string archive;
  bool bytes = false;  ///< sizes as exact byte counts
};
/// Validates an archive and prints its header and namespaces.
Status run_info(const InfoArgs& args, const Context& cx);

struct LsArgs {
  std::string archive;            ///< an archive, or a directory of archives
  std::optional<std::string> ns;  ///< only this namespace
  bool json = false;
  bool hidden = false;  ///< a directory: also the entries each winner hides
  bool bytes = false;   ///< sizes as exact byte counts
};
/// Lists the index records of an archive in index order, or the merged view of a directory.
Status run_ls(const LsArgs& args, const Context& cx);
/// The line that ends a listing in text: "total: 5 entries, 61.5 KiB, stored ...";
/// none in JSON or with -q.
void print_ls_total(const LsArgs& args, const SizeTotals& totals, const Context& cx);

struct GetArgs {
  std::string archive, ns;
  std::vector<std::string> ids;  ///< IDs or FIRST-LAST ranges
  std::string output;            ///< standard output when empty or "-"
  bool force = false;
};
/// Writes the selected payloads, decompressed, one after the other.
Status run_get(const GetArgs& args, const Context& cx);

/// "archive {archive} has no namespace '{ns}'".
Error no_namespace(const std::string& archive, std::string_view ns);
/// `e` under "cannot read the index of {archive}".
Error index_error(const std::string& archive, marrowvale::dat::DatError e);
/// The entries of namespace `ns` that `ranges` select (all when empty), in
/// the order of `ranges` and index order within each; a range that selects
/// nothing is an error.
Result<std::vector<marrowvale::dat::MvaEntry>> select_entries(const marrowvale::dat::MvaReader& r,
                                                              const std::string& archive,
                                                              std::string_view ns,
                                                              std::span<const IdRange> ranges);

/// The flags of the commands that write archives, each declared once (cli.cpp)
/// and bound by the commands it applies to; the others keep the defaults.
struct WriteFlags {
  bool no_compress = false;                                  ///< store payloads raw
  int level = marrowvale::dat::WriteOptions::DEFAULT_LEVEL;  ///< zstd's
  bool checksum = false;  ///< a CRC-24 of each payload; off: an update follows the archive
  bool hints = false;     ///< lookup hints after the index
  std::string sign = {};  ///< secret key file to sign with
  unsigned jobs = 0;      ///< compressing threads; 0: one per available processor
};

/// The secret key of a --sign option; none when the option is empty.
Result<std::optional<marrowvale::dat::SigningKey>> signing_key_arg(const std::string& path);
/// The write options `flags` ask for, signing with `key` (signing_key_arg()
/// of `flags.sign`, which must outlive the writer).
marrowvale::dat::WriteOptions write_options(const WriteFlags& flags,
                                            const std::optional<marrowvale::dat::SigningKey>& key);
/// Tells, unless quiet, that `archive` lost its signature to an update made without --sign,
/// or that it gained one over content that nothing vouched for.
void note_signature(const std::string& archive, bool was_signed, bool signing, const Context& cx);

struct KeygenArgs {
  std::string key;
  bool force = false;
};
/// Writes a new secret key to KEY (mode 0600) and its public key to KEY.pub.
Status run_keygen(const KeygenArgs& args, const Context& cx);

struct SignArgs {
  std::string archive, key;
};
/// Signs ARCHIVE in place, as an update does: old or new archive after any cut.
Status run_sign(const SignArgs& args, const Context& cx);

struct VerifyArgs {
  std::vector<std::string> archives;
};
/// Reads and decompresses every entry of each archive; status 1 when any
/// entry is bad or an archive cannot be opened.
Status run_verify(const VerifyArgs& args, const Context& cx);

struct PackArgs {
  std::string output;
  std::vector<std::string> sources;  ///< NS=DIR
  bool pruned = false;
  bool force = false;
  WriteFlags write = {};
};
/// Packs the sources into a new archive that replaces OUTPUT only when whole.
Status run_pack(const PackArgs& args, const Context& cx);

struct UnpackArgs {
  std::string archive, dir;
  std::optional<std::string> ns;  ///< only this namespace
  std::vector<std::string> ids;   ///< of `ns`: IDs or FIRST-LAST ranges
  bool force = false;
};
/// Writes each payload beside its target and renames it into place.
Status run_unpack(const UnpackArgs& args, const Context& cx);

struct AddArgs {
  std::string archive;
  std::vector<std::string> sources;  ///< NS=DIR
  bool pruned = false;
  WriteFlags write = {};  ///< of the new payloads, and the signature
};
/// Adds or replaces the sources' files in place; the archive changes only when all are in.
Status run_add(const AddArgs& args, const Context& cx);

struct RmArgs {
  std::string archive, ns;
  std::vector<std::string> ids;
  WriteFlags write = {};  ///< the signature
};
/// Removes the keys in place; refuses, changing nothing, when one is missing.
Status run_rm(const RmArgs& args, const Context& cx);

struct CompactArgs {
  std::string archive;
  WriteFlags write = {};  ///< hints (kept anyway when the archive has them) and signature
};
/// Rewrites ARCHIVE without its dead bytes, replacing it whole.
Status run_compact(const CompactArgs& args, const Context& cx);

struct RepoArgs {
  std::string dir;
  bool json = false;
  std::vector<std::string> key;  ///< NS ID, or empty
};
/// Mounts a directory and shows its archives in precedence order.
Status run_repo(const RepoArgs& args, const Context& cx);

struct DecodeArgs {
  std::string source;  ///< a directory of archives, or one archive
  std::string record;  ///< a record name (content/records.hpp); or, with `id`, a namespace
  std::optional<std::string> id;  ///< a file id in namespace `record`
  bool json = false;
};
/// Decodes one record, by name or by key, and prints a summary or the whole record as JSON.
Status run_decode(const DecodeArgs& args, const Context& cx);

struct EmoteArgs {
  std::string source, token;
};
/// Resolves a soul emote token to its pose and texts.
Status run_emote(const EmoteArgs& args, const Context& cx);

struct ForgeArgs {
  std::string output;
  std::uint64_t seed = 1;
  std::uint32_t scale = 1;
  std::vector<std::string> omit;  ///< file ids to leave out
  bool force = false;
};
/// Writes the synthetic sample archive.
Status run_forge(const ForgeArgs& args, const Context& cx);

struct MergeArgs {
  std::string output;
  std::vector<std::string> sources;  ///< archives or directories, first on top
  bool force = false;
  WriteFlags write = {};  ///< hints and signature
};
/// Writes one archive holding the winning entry of every key of the stack.
Status run_merge(const MergeArgs& args, const Context& cx);

struct DiffArgs {
  std::string old_source, new_source, patch;
  bool json = false;
  bool force = false;
  WriteFlags write = {};  ///< hints and signature
};
/// Writes a patch that, stacked above OLD, answers every key of NEW as NEW does.
Status run_diff(const DiffArgs& args, const Context& cx);

struct ServeArgs {
  std::vector<std::string> sources;  ///< archives, directories or URLs, first on top
  std::string bind = "127.0.0.1";
  int port = 8080;  ///< 0: any free port
  bool open = false;
  std::vector<std::string> allow_hosts;
  std::vector<std::string> diff;      ///< OLD NEW, or empty
  double rate = serve::DEFAULT_RATE;  ///< requests per second per client
};
/// Serves the read-only explorer until interrupted.
Status run_serve(const ServeArgs& args, const Context& cx);

}  // namespace mva
