// Decoded records: their JSON form, and the soul emote catalog.

#include <fmt/format.h>

#include "handles.hpp"
#include "marrowvale/content/records.hpp"
#include "marrowvale/dat/file_type.hpp"
#include "marrowvale/dat/record_json.hpp"

using namespace marrowvale;
using namespace marrowvale::capi;

// The header names the numbers of the first records; the registry holds them.
static_assert(content::record_entry<dat::CharGen>.number == MV_RECORD_CHARGEN);
// These checks run at compile time, so if the header constants and the registry numbers drift
// apart, the build fails.
static_assert(content::record_entry<dat::SpellTable>.number == MV_RECORD_SPELLS);
static_assert(content::record_entry<dat::ChatPoseTable>.number == MV_RECORD_CHATPOSE);
static_assert(content::record_entry<dat::MotionKinematics>.number == MV_RECORD_KINEMATICS);

namespace {

// Where a record is read from: a repository, or one archive.
struct Origin {
  // The callers below set exactly one of the two. read and catalog test repo first and otherwise
  // dereference archive.
  const mv_repo* repo = nullptr;
  const mv_archive* archive = nullptr;

  // Reads the raw bytes under the kind's key and label, then decodes them under the size limits of
  // the same origin.
  content::Result<content::Record> read(const content::RecordKind& kind) const {
    // A repository reads through its layers by precedence. An archive reads with the read options
    // of its own handle.
    auto bytes = repo != nullptr ? repo->repo.read_asset_bytes(kind.key(), kind.label)
                                 : content::read_asset_bytes(*archive->reader, kind.key(),
                                                             kind.label, archive->read_options);
    // A read failure is passed on unchanged, so decode only ever sees bytes that were actually
    // read.
    if (!bytes) return std::unexpected(std::move(bytes).error());
    return kind.decode(*bytes,
                       repo != nullptr ? repo->repo.limits() : archive->read_options.limits);
  }
  // The whole catalog is read at once, from the repository or from the single archive.
  content::Result<content::SoulEmoteCatalog> catalog() const {
    if (repo != nullptr) return repo->repo.read_soul_emote_catalog();
    return content::read_soul_emote_catalog(*archive->reader, archive->read_options);
  }
};

// Decodes the record numbered `record` from the origin and hands its JSON text out through json
// and len.
Outcome<> decode_json(const Call& call, const Origin& origin, int record, char** json,
                      std::size_t* len) {
  // The out-pointer is checked first, so a NULL json fails before any archive is read.
  MV_TRY(auto* const result, call.out(json, "json"));
  // A number the registry does not list fails as an invalid argument before anything is read.
  const content::RecordKind* kind = content::record_kind_numbered(record);
  if (kind == nullptr) return call.invalid(fmt::format("unknown record {}", record));
  auto decoded = origin.read(*kind);
  if (!decoded) return std::unexpected(failure(decoded.error()));
  // The decoded record is a variant over the record types, and the visit picks the to_json_string
  // overload for the type it holds.
  const std::string text =
      std::visit([](const auto& r) { return dat::to_json_string(r); }, *decoded);
  void* out = nullptr;
  // The text goes out as raw bytes through give_out. The buffer it fills becomes *json, and len
  // gets the byte count.
  MV_TRY_VOID(give_out(
      call, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), &out, len));
  *result = static_cast<char*>(out);
  return {};
}

Outcome<> open_emotes(const Origin& origin, mv_emotes** out) {
  auto catalog = origin.catalog();
  if (!catalog) return std::unexpected(failure(catalog.error()));
  *out = release_new<mv_emotes>(std::move(*catalog));
  return {};
}

}  // namespace

extern "C" {

mv_status mv_repo_decode_json(const mv_repo* repo, int record, char** json, size_t* len,
                              mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_repo* const r, call.handle(repo, "repo"));
    // Only repo is set, so Origin reads through the repository's layers.
    return decode_json(call, Origin{.repo = r}, record, json, len);
  });
}

mv_status mv_archive_decode_json(const mv_archive* archive, int record, char** json, size_t* len,
                                 mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_archive* const a, call.handle(archive, "archive"));
    // Only archive is set, so Origin reads from that one archive with its read options.
    return decode_json(call, Origin{.archive = a}, record, json, len);
  });
}

mv_status mv_repo_emotes_open(const mv_repo* repo, mv_emotes** out, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_repo* const r, call.handle(repo, "repo"));
    // out is checked after the handle, so a NULL repo is reported before a NULL out.
    MV_TRY(auto* const result, call.out(out, "out"));
    return open_emotes(Origin{.repo = r}, result);
  });
}

mv_status mv_archive_emotes_open(const mv_archive* archive, mv_emotes** out, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_archive* const a, call.handle(archive, "archive"));
    MV_TRY(auto* const result, call.out(out, "out"));
    return open_emotes(Origin{.archive = a}, result);
  });
}

// Looks a token up in the catalog and reports its pose and its two emote texts. A token the
// catalog lacks fails as MV_E_NOT_FOUND.
mv_status mv_emotes_resolve(const mv_emotes* emotes, const char* token, size_t token_len,
                            const char** pose, size_t* pose_len, const char** my_emote,
                            size_t* my_emote_len, const char** other_emote, size_t* other_emote_len,
                            mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_emotes* const e, call.handle(emotes, "emotes"));
    // No token is longer than the catalog's longest: a longer one is not read.
    if (token_len > e->longest_token)
      return call.fail(MV_E_NOT_FOUND, fmt::format("no soul emote token of {} bytes", token_len));
    // Only tokens that fit the length bound reach the text check and the lookup.
    MV_TRY(const std::string_view name, call.text(token, token_len, "token"));
    const auto found = e->catalog.resolve(name);
    if (!found) return call.fail(MV_E_NOT_FOUND, fmt::format("no soul emote token '{}'", name));
    set_text(found->pose, pose, pose_len);
    // An absent text is NULL, an empty one "".
    set_text(found->my_emote.value_or(std::string_view()), my_emote, my_emote_len);
    set_text(found->other_emote.value_or(std::string_view()), other_emote, other_emote_len);
    return {};
  });
}

void mv_emotes_free(mv_emotes* emotes) {
  destroy(emotes);
}

// The valid indices for mv_record_name and mv_record_number run from 0 to this count minus one.
size_t mv_record_count(void) {
  return content::record_kinds().size();
}

const char* mv_record_name(size_t index) {
  const auto kinds = content::record_kinds();
  // The names are literals of the registry, NUL-terminated.
  return index < kinds.size() ? kinds[index].name.data() : nullptr;
}

int mv_record_number(size_t index) {
  const auto kinds = content::record_kinds();
  // An index at or past the count gives 0.
  return index < kinds.size() ? kinds[index].number : 0;
}

uint32_t mv_file_type(uint32_t file_id) {
  return dat::DatFileType::from_id(file_id);
}

}  // extern "C"
