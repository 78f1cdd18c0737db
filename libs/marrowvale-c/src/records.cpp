// Decoded records: their JSON form, and the soul emote catalog.

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "handles.hpp"
#include "marrowvale/dat/file_type.hpp"
#include "marrowvale/dat/record_json.hpp"

using namespace marrowvale;
using namespace marrowvale::capi;

namespace {

// Where a record is read from: a repository, or one archive.
struct Origin {
  const mv_repo* repo = nullptr;
  const mv_archive* archive = nullptr;

  template <class T>
  content::Result<T> read(std::string_view label) const {
    if (repo != nullptr) return repo->repo.read_asset<T>(label);
    return content::read_asset<T>(*archive->reader, label, archive->read_options);
  }
  content::Result<content::SoulEmoteCatalog> catalog() const {
    if (repo != nullptr) return repo->repo.read_soul_emote_catalog();
    return content::read_soul_emote_catalog(*archive->reader, archive->read_options);
  }
};

template <class T>
content::Result<std::string> json_of(const Origin& origin, std::string_view label) {
  auto record = origin.read<T>(label);
  if (!record) return std::unexpected(std::move(record).error());
  return dat::to_json_string(*record);
}

// The records by their number; the labels name them in errors as `mva decode` does.
struct RecordKind {
  int record;
  std::string_view label;
  content::Result<std::string> (*json)(const Origin&, std::string_view);
};
constexpr RecordKind RECORD_KINDS[] = {
    {MV_RECORD_CHARGEN, content::CHAR_GEN_LABEL, json_of<dat::CharGen>},
    {MV_RECORD_SPELLS, content::SPELL_TABLE_LABEL, json_of<dat::SpellTable>},
    {MV_RECORD_CHATPOSE, content::CHAT_POSE_TABLE_LABEL, json_of<dat::ChatPoseTable>},
    {MV_RECORD_KINEMATICS, content::MOTION_KINEMATICS_LABEL, json_of<dat::MotionKinematics>},
};

Outcome<> decode_json(const Call& call, const Origin& origin, int record, char** json,
                      std::size_t* len) {
  MV_TRY(auto* const result, call.out(json, "json"));
  const auto kind = std::ranges::find(RECORD_KINDS, record, &RecordKind::record);
  if (kind == std::end(RECORD_KINDS)) return call.invalid(fmt::format("unknown record {}", record));
  auto text = kind->json(origin, kind->label);
  if (!text) return std::unexpected(failure(text.error()));
  void* out = nullptr;
  MV_TRY_VOID(give_out(call,
                       std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()),
                       &out, len));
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
    return decode_json(call, Origin{.repo = r}, record, json, len);
  });
}

mv_status mv_archive_decode_json(const mv_archive* archive, int record, char** json, size_t* len,
                                 mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_archive* const a, call.handle(archive, "archive"));
    return decode_json(call, Origin{.archive = a}, record, json, len);
  });
}

mv_status mv_repo_emotes_open(const mv_repo* repo, mv_emotes** out, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_repo* const r, call.handle(repo, "repo"));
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

uint32_t mv_file_type(uint32_t file_id) {
  return dat::DatFileType::from_id(file_id);
}

}  // extern "C"
