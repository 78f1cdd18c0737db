/*
 * Answers the explorer's JSON API over one layered content stack and, optionally, a pair of stacks
 * to diff. Explorer::answer picks a handler by path, and each handler parses its query through
 * small helpers that return either a value or an ApiError carrying an HTTP status, which becomes
 * an error_reply. State holds the sources, the page time budget, the set of namespaces, the
 * display names of every layer and a lazily built layers body. The entry list and the diff both
 * walk merged views from an optional "NS:FILE_ID" cursor and stop at the page limit or when the
 * budget runs out, returning the cursor to resume from and a partial flag.
 */
#include "serve/explorer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <expected>
#include <mutex>
#include <set>

#include "args.hpp"
#include "entries.hpp"
#include "layer_commands.hpp"
#include "marrowvale/dat/file_type.hpp"
#include "records.hpp"

namespace mva::serve {

namespace dat = marrowvale::dat;
namespace content = marrowvale::content;
using Clock = std::chrono::steady_clock;

namespace {

// Rows per page when the query gives no limit; MAX_PAGE is the largest limit limit_param accepts.
constexpr std::size_t DEFAULT_PAGE = 200;
constexpr std::size_t MAX_PAGE = 1000;
// The entry view shows this many bytes of the payload.
constexpr std::size_t HEAD_BYTES = 256;
// Entries examined between two looks at the clock.
constexpr std::size_t CLOCK_STRIDE = 64;

// Pairs the HTTP status with the error, so a parsing helper can fail with 400 and the handler only
// has to unwrap it into error_reply.
struct ApiError {
  int status;
  Error error;
};
template <class T>
using ApiResult = std::expected<T, ApiError>;

std::unexpected<ApiError> api_error(int status, std::string message) {
  return std::unexpected(ApiError{status, Error(std::move(message))});
}
std::unexpected<ApiError> api_error(int status, Error error) {
  return std::unexpected(ApiError{status, std::move(error)});
}

// Null when the query lacks the parameter.
const std::string* param(const Query& q, std::string_view name) {
  const auto it = q.find(name);
  return it == q.end() ? nullptr : &it->second;
}

// An invalid label becomes a 400 that carries create's own error as its message.
ApiResult<dat::ResourceNamespace> namespace_param(const std::string& label) {
  auto ns = dat::ResourceNamespace::create(label);
  if (!ns) return api_error(400, Error(std::move(ns).error()));
  return *ns;
}

// A missing parameter and an unparsable one both give 400, and the second names the parameter and
// quotes the text it got.
ApiResult<std::uint32_t> id_param(const Query& q, std::string_view name) {
  const std::string* text = param(q, name);
  if (text == nullptr) return api_error(400, fmt::format("missing parameter '{}'", name));
  auto id = parse_file_id(*text);
  if (!id) {
    return api_error(400, fmt::format("{}: not a file id: '{}' (1 to 8 hex digits as mva prints "
                                      "them, 0x optional: 0E000004)",
                                      name, *text));
  }
  return *id;
}

// Absent gives nullopt and leaves `failed` untouched; present but invalid gives nullopt and stores
// the error in `failed`. Callers can chain several calls and check `failed` once, but when more
// than one fails, only the last error is kept.
std::optional<std::uint32_t> optional_id(const Query& q, std::string_view name,
                                         ApiResult<void>& failed) {
  if (param(q, name) == nullptr) return std::nullopt;
  auto id = id_param(q, name);
  if (!id) {
    failed = std::unexpected(std::move(id).error());
    return std::nullopt;
  }
  return *id;
}

// "NS:FILE_ID", as `next` gives it back.
ApiResult<dat::NamespacedId> cursor_param(const std::string& text) {
  // Splitting at the last colon leaves everything before it to the namespace check and parses only
  // what follows as the id.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos)
    return api_error(400, fmt::format("after: not a cursor: '{}' (NAMESPACE:FILE_ID)", text));
  auto ns = namespace_param(text.substr(0, colon));
  if (!ns) return std::unexpected(std::move(ns).error());
  auto id = parse_file_id(std::string_view(text).substr(colon + 1));
  if (!id) return api_error(400, fmt::format("after: not a file id in '{}'", text));
  return dat::NamespacedId{*ns, *id};
}

// The whole text must be one decimal number from 1 to MAX_PAGE: "0", "1001", "20x" and "" all give
// 400, and absence gives DEFAULT_PAGE.
ApiResult<std::size_t> limit_param(const Query& q) {
  const std::string* text = param(q, "limit");
  if (text == nullptr) return DEFAULT_PAGE;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size() || n == 0 || n > MAX_PAGE)
    return api_error(400, fmt::format("limit: not a count from 1 to {}: '{}'", MAX_PAGE, *text));
  return n;
}

// Answers echo what a request or the command line gave, which need not be
// UTF-8: such bytes are replaced rather than thrown over.
std::string json_text(const Json& j) {
  // -1 dumps without indentation, and the replace handler turns invalid UTF-8 into U+FFFD instead
  // of throwing.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Reply json_reply(const Json& j) {
  return Reply{200, "application/json", json_text(j), {}};
}

// The records /api/decode decodes, for the page's navigation.
Reply records_reply() {
  // One row per known record kind, with its id as id_text prints it.
  Json records = Json::array();
  for (const auto& k : content::record_kinds()) {
    records.push_back(Json{{"name", k.name},
                           {"label", k.label},
                           {"namespace", k.namespace_},
                           {"file_id", id_text(k.file_id)}});
  }
  return json_reply(Json{{"records", std::move(records)}});
}

// Two lower-case hex digits per byte, with no separator: {0x0E, 0xA0} gives "0ea0".
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The namespaces of a stack, in the merged view's order.
std::set<dat::ResourceNamespace> stack_namespaces(const content::ContentRepository& repo) {
  // A namespace held by several layers appears once.
  std::set<dat::ResourceNamespace> all;
  for (const auto& m : repo.mounts())
    for (const auto& span : m.reader->namespaces()) all.insert(span.namespace_);
  return all;
}

// Where a page of entries or changes ends: the cursor of the next page, or
// null after the last, and whether the time a page may take cut it short.
void end_page(Json& page, const std::optional<dat::NamespacedId>& next, bool partial) {
  // The cursor is written with key_text, the form cursor_param parses back.
  page["next"] = next ? Json(key_text(next->ns.as_str(), next->file_id)) : Json(nullptr);
  page["partial"] = partial;
}

// A layer as the page and the API name it.
struct ShownLayer {
  std::filesystem::path path;
};

// How the page and the API name the archives of a stack: by their path inside
// the folder served, or by file name when an archive was served itself, so
// that no row repeats where the files lie. URLs, and names that two archives
// would then share, stay as mounted.
std::vector<ShownLayer> shown_layers(std::vector<std::filesystem::path> archives,
                                     std::span<const std::string> sources) {
  // URL sources are left out. is_directory is called with an error_code, so a path that cannot be
  // examined counts as a file and does not throw.
  std::vector<std::filesystem::path> folders, files;
  for (const auto& s : sources) {
    if (content::is_url(s)) continue;
    const auto source = dat::path_from_utf8(s).lexically_normal();
    std::error_code ec;
    (std::filesystem::is_directory(source, ec) ? folders : files).push_back(source);
  }
  std::vector<ShownLayer> shown;
  std::map<std::filesystem::path, int> uses;
  for (const auto& archive : archives) {
    const auto normal = archive.lexically_normal();
    std::filesystem::path name = archive;
    // An archive that was itself a source is shown by its file name alone.
    if (std::ranges::find(files, normal) != files.end()) name = normal.filename();
    // The first source folder that contains the archive names it by its relative path, replacing a
    // file-name match. An empty result, or one whose first part is "..", means the archive lies
    // outside that folder.
    for (const auto& folder : folders) {
      const auto inside = normal.lexically_relative(folder);
      if (!inside.empty() && *inside.begin() != "..") {
        name = inside;
        break;
      }
    }
    // Name counts are kept so that collisions can be undone afterwards.
    ++uses[name];
    shown.push_back({std::move(name)});
  }
  // Every name shared by two or more archives falls back to the path as mounted: folders /a and /b
  // each holding x.dat would both give "x.dat", so both rows keep their full paths.
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (uses[shown[i].path] > 1) shown[i].path = archives[i];
  }
  return shown;
}

// shown_layers of a stack's mounts, then of its skipped archives.
std::vector<ShownLayer> shown_layers(const content::ContentRepository& repo,
                                     std::span<const std::string> sources) {
  // Mounts come first and skipped archives after them, so shown[i] is mount i for i below
  // mounts().size() and skipped archive j sits at mounts().size() + j, which describe_layers and
  // layer_path rely on.
  std::vector<std::filesystem::path> archives;
  for (const auto& m : repo.mounts()) archives.push_back(m.path);
  for (const auto& s : repo.skipped()) archives.push_back(s.path);
  return shown_layers(std::move(archives), sources);
}

}  // namespace

// The first link of the error chain is the message and the rest are its causes in order; an empty
// chain gives an empty message. The status is repeated inside the body.
Reply error_reply(int status, const Error& error) {
  const auto chain = error.chain();
  Json body{{"error", chain.empty() ? std::string() : chain.front()}, {"causes", Json::array()}};
  for (std::size_t i = 1; i < chain.size(); ++i) body["causes"].push_back(chain[i]);
  body["status"] = status;
  return Reply{status, "application/json", json_text(body), {}};
}

struct Explorer::State {
  ExplorerSources sources;
  // How long one page walk of entries or of the diff may run before it is cut short.
  std::chrono::milliseconds budget;
  std::set<dat::ResourceNamespace> namespaces;
  // Per-namespace sizes need a walk of every index: made once, when first asked.
  mutable std::mutex layers_mutex;
  mutable std::optional<std::string> layers_body;

  // The stack's layers as shown, then its skipped archives; the same of
  // the diff's two stacks.
  std::vector<ShownLayer> shown, old_shown, new_shown;

  const content::ContentRepository& repo() const { return sources.stack; }

  // Valid for any index shown covers, which includes skipped archives.
  std::string layer_path(std::size_t index) const { return dat::display_path(shown[index].path); }

  // A payload that layer `index` could not give, naming the archive.
  Error read_error(const dat::ResourceKey& key, std::size_t index, Error cause) const {
    return Error::wrap(fmt::format("cannot read {} from {}", key_text(key.namespace_, key.file_id),
                                   layer_path(index)),
                       std::move(cause));
  }

  // Precedence is 1-based in mount order. Sizes are summed by enumerating each layer's whole
  // index; if enumeration fails, the error is stored on that layer and summing stops, so
  // namespaces not reached are listed without size fields.
  Json describe_layers() const {
    Json out{{"sources", sources.names}, {"layers", Json::array()}, {"skipped", Json::array()}};
    const auto& mounts = repo().mounts();
    for (std::size_t i = 0; i < mounts.size(); ++i) {
      const auto& m = mounts[i];
      Json layer{{"precedence", i + 1},
                 {"path", layer_path(i)},
                 {"file_size", m.reader->file_len()},
                 {"entries", m.reader->header().entry_count},
                 {"namespaces", Json::array()}};
      std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> sizes;
      auto walk = m.reader->enumerate();
      for (;;) {
        auto next = walk->next();
        if (!next) {
          layer["error"] = listing_error(shown[i].path, std::move(next).error()).long_form();
          break;
        }
        if (!*next) break;
        // Metadata size and stored size are summed per namespace label.
        auto& s = sizes[std::string((*next)->namespace_.as_str())];
        s.first += (*next)->metadata.size;
        s.second += (*next)->stored_size;
      }
      for (const auto& span : m.reader->namespaces()) {
        const auto s = sizes.find(span.namespace_.as_str());
        Json ns{{"namespace", span.namespace_.as_str()}, {"entries", span.entry_count}};
        if (s != sizes.end()) {
          ns["size"] = s->second.first;
          ns["stored_size"] = s->second.second;
        }
        layer["namespaces"].push_back(std::move(ns));
      }
      out["layers"].push_back(std::move(layer));
    }
    // Skipped archives take their display names from after the mounts in `shown`.
    for (std::size_t i = 0; i < repo().skipped().size(); ++i) {
      out["skipped"].push_back(
          Json{{"path", layer_path(mounts.size() + i)}, {"reason", repo().skipped()[i].reason}});
    }
    if (sources.diff) {
      out["diff"] = Json{{"old", sources.diff->old_name}, {"new", sources.diff->new_name}};
    }
    return out;
  }
};

// The display names are computed from `sources` before it is moved into the state; each side of
// the diff is named against its own single source name.
Explorer::Explorer(ExplorerSources sources, std::chrono::milliseconds page_budget)
    : state_(std::make_unique<State>()) {
  state_->namespaces = stack_namespaces(sources.stack);
  state_->shown = shown_layers(sources.stack, sources.names);
  if (sources.diff) {
    state_->old_shown = shown_layers(sources.diff->old_stack, {&sources.diff->old_name, 1});
    state_->new_shown = shown_layers(sources.diff->new_stack, {&sources.diff->new_name, 1});
  }
  state_->sources = std::move(sources);
  state_->budget = page_budget;
}
Explorer::~Explorer() = default;
Explorer::Explorer(Explorer&&) noexcept = default;
Explorer& Explorer::operator=(Explorer&&) noexcept = default;

// Nullopt for a path the explorer does not serve, leaving that path to the caller.
std::optional<Reply> Explorer::answer(std::string_view path, const Query& query) const {
  if (path == "/api/layers") return layers();
  if (path == "/api/entries") return entries(query);
  if (path == "/api/entry") return entry(query);
  if (path == "/api/payload") return payload(query);
  if (path == "/api/decode") return decode(query);
  if (path == "/api/records") return records_reply();
  if (path == "/api/diff") return diff(query);
  return std::nullopt;
}

// The first call walks every index and caches the text. Concurrent first calls wait on the lock
// instead of each walking, and later calls copy the cached body.
Reply Explorer::layers() const {
  std::lock_guard lock(state_->layers_mutex);
  if (!state_->layers_body) state_->layers_body = json_text(state_->describe_layers());
  return Reply{200, "application/json", *state_->layers_body, {}};
}

namespace {

// The filters of a page of entries.
struct EntryFilter {
  std::optional<dat::ResourceNamespace> ns;
  // Inclusive id bounds; the defaults span every 32-bit id.
  std::uint32_t first = 0, last = 0xFFFFFFFF;
  std::optional<std::uint32_t> type;
  std::optional<dat::NamespacedId> after;
  std::size_t limit = DEFAULT_PAGE;
};

// "id" pins both bounds, and "first" or "last" can only narrow them further: id=10&first=20 leaves
// first 0x20 above last 0x10, an empty page.
ApiResult<EntryFilter> entry_filter(const Query& q) {
  EntryFilter f;
  if (const auto* ns = param(q, "namespace")) {
    auto valid = namespace_param(*ns);
    if (!valid) return std::unexpected(std::move(valid).error());
    f.ns = *valid;
  }
  ApiResult<void> failed;
  if (auto id = optional_id(q, "id", failed)) f.first = f.last = *id;
  if (auto first = optional_id(q, "first", failed)) f.first = std::max(f.first, *first);
  if (auto last = optional_id(q, "last", failed)) f.last = std::min(f.last, *last);
  f.type = optional_id(q, "type", failed);
  // A default-constructed ApiResult<void> holds a value, so this fires only when some optional_id
  // stored an error.
  if (!failed) return std::unexpected(std::move(failed).error());
  if (const auto* after = param(q, "after")) {
    auto cursor = cursor_param(*after);
    if (!cursor) return std::unexpected(std::move(cursor).error());
    f.after = *cursor;
  }
  auto limit = limit_param(q);
  if (!limit) return std::unexpected(std::move(limit).error());
  f.limit = *limit;
  return f;
}

}  // namespace

// A namespace that no layer holds gives 404, not an empty page.
Reply Explorer::entries(const Query& q) const {
  auto f = entry_filter(q);
  if (!f) return error_reply(f.error().status, f.error().error);
  const auto& repo = state_->repo();
  if (f->ns && !state_->namespaces.contains(*f->ns))
    return error_reply(404, Error(fmt::format("no layer has namespace '{}'", f->ns->as_str())));
  const auto start = Clock::now();
  Json rows = Json::array();
  std::optional<dat::NamespacedId> next, last_row;
  bool partial = false;
  std::size_t examined = 0;
  // Each namespace is entered at its first wanted id: an id range or a
  // cursor costs a search per layer, not a walk from the start.
  for (const auto& ns : state_->namespaces) {
    if (f->ns && ns != *f->ns) continue;
    if (f->after && ns < f->after->ns) continue;
    // With first above last no id can match, so the page is empty and has no next.
    if (f->first > f->last) break;
    std::uint32_t from = f->first;
    // In the cursor's namespace the walk starts at the cursor's id, and a cursor at or past `last`
    // leaves nothing there. Namespaces after it start at `first`.
    if (f->after && ns == f->after->ns) {
      if (f->after->file_id >= f->last) continue;
      from = std::max(from, f->after->file_id);
    }
    auto view = repo.merged_view(dat::ResourceKey{std::string(ns.as_str()), from});
    if (!view) return error_reply(500, Error(std::move(view).error()));
    bool done = false;
    for (;;) {
      auto m = view->next();
      if (!m) return error_reply(500, view_error(state_->shown, *view, std::move(m).error()));
      if (!*m || (*m)->winner.entry.namespace_ != ns) break;
      const auto& w = (*m)->winner.entry;
      const dat::NamespacedId key{ns, w.metadata.file_id};
      // The view starts at the cursor's own key, so this skips the row the last page ended on.
      if (f->after && key <= *f->after) continue;
      if (w.metadata.file_id > f->last) break;
      if (!f->type || w.type_id == *f->type) {
        // A match found when the page is already full proves that another page exists. With limit
        // 2 and matches A, B, C, the page holds A and B, next is B, and the next page resumes at
        // C.
        if (rows.size() == f->limit) {
          // One more match: the page ends at its last row, and there is a next.
          next = last_row;
          done = true;
          break;
        }
        rows.push_back(merged_json(**m, state_->shown, true));
        last_row = key;
      }
      // The clock is read once every CLOCK_STRIDE entries examined, matching or not. The count
      // runs across namespaces, so a long stretch of non-matching entries is still cut short.
      if (++examined % CLOCK_STRIDE == 0 && Clock::now() - start > state_->budget) {
        // The page so far, and where the next one takes up the walk.
        next = key;
        partial = true;
        done = true;
        break;
      }
    }
    if (done) break;
  }
  Json out{{"entries", std::move(rows)}};
  end_page(out, next, partial);
  return json_reply(out);
}

namespace {

// A layer index with the entry that layer holds for the key.
struct Held {
  std::size_t index;
  dat::MvaEntry entry;
};

// The key of a request: namespace and id, both required.
ApiResult<dat::ResourceKey> key_param(const Query& q) {
  const auto* label = param(q, "namespace");
  if (label == nullptr) return api_error(400, "missing parameter 'namespace'");
  auto ns = namespace_param(*label);
  if (!ns) return std::unexpected(std::move(ns).error());
  auto id = id_param(q, "id");
  if (!id) return std::unexpected(std::move(id).error());
  return dat::ResourceKey{*label, *id};
}

Error no_key(const dat::ResourceKey& key) {
  return Error(fmt::format("no layer holds {}", key_text(key.namespace_, key.file_id)));
}

}  // namespace

// find picks the winning layer, and every mount is then asked for the key directly. NotFound
// layers are skipped, other lookup errors are listed with the hidden entries, and the winner's
// index selects `won`.
Reply Explorer::entry(const Query& q) const {
  auto key = key_param(q);
  if (!key) return error_reply(key.error().status, key.error().error);
  const auto& repo = state_->repo();
  auto winner = repo.find(*key);
  if (!winner) return error_reply(500, std::move(winner).error());
  if (!*winner) return error_reply(404, no_key(*key));
  Json hidden = Json::array();
  std::optional<Held> won;
  for (std::size_t i = 0; i < repo.mounts().size(); ++i) {
    auto e = repo.mounts()[i].reader->find_entry_in_namespace(key->namespace_, key->file_id);
    if (!e) {
      if (e.error().kind() == dat::DatError::Kind::NotFound) continue;
      hidden.push_back(in_layer(Json{{"error", Error(std::move(e).error()).long_form()}}, i,
                                state_->shown[i].path));
      continue;
    }
    if (i == (*winner)->index) {
      won = Held{i, *e};
    } else {
      hidden.push_back(in_layer(entry_json(*e), i, state_->shown[i].path));
    }
  }
  // Reached when the winner's own layer does not give the entry on direct lookup.
  if (!won) return error_reply(404, no_key(*key));
  const std::uint32_t type = dat::DatFileType::from_id(key->file_id);
  const RecordKind* kind = record_kind_for(key->file_id);
  Json out = key_json(key->namespace_, key->file_id);
  out["file_type"] = id_text(type);
  out["decoder"] = kind != nullptr ? Json(kind->name) : Json(nullptr);
  out["winner"] = in_layer(entry_json(won->entry), won->index, state_->shown[won->index].path);
  out["hidden"] = std::move(hidden);
  // Reading the payload checks it whole: decompression, size and, where the
  // entry carries one, the checksum (the explorer mounts with verification on).
  auto bytes = repo.mounts()[won->index].reader->read_entry_data(won->entry);
  if (bytes) {
    // "verified" only after a successful read of an entry that carries a checksum.
    out["checksum_state"] = won->entry.has_checksum() ? "verified" : "none";
    // At most HEAD_BYTES bytes, so a 10-byte payload gives 20 hex characters and a large one 512.
    out["head"] = hex_bytes(std::span(*bytes).first(std::min(bytes->size(), HEAD_BYTES)));
  } else {
    const bool mismatch = bytes.error().kind() == dat::DatError::Kind::Corruption;
    // Only a Corruption error on an entry with a checksum counts as a mismatch; every other
    // failure is "unread".
    out["checksum_state"] = won->entry.has_checksum() && mismatch ? "mismatch" : "unread";
    out["read_error"] =
        state_->read_error(*key, won->index, Error(std::move(bytes).error())).long_form();
  }
  return json_reply(out);
}

// Serves the winning layer's raw bytes, named by the id as eight upper-case hex digits, such as
// 0E000004.bin.
Reply Explorer::payload(const Query& q) const {
  auto key = key_param(q);
  if (!key) return error_reply(key.error().status, key.error().error);
  auto winner = state_->repo().find(*key);
  if (!winner) return error_reply(500, std::move(winner).error());
  if (!*winner) return error_reply(404, no_key(*key));
  auto bytes = (*winner)->source->get_file_by_key(*key);
  if (!bytes) {
    return error_reply(500,
                       state_->read_error(*key, (*winner)->index, Error(std::move(bytes).error())));
  }
  return Reply{200, "application/octet-stream", std::string(bytes->begin(), bytes->end()),
               fmt::format("{:08X}.bin", key->file_id), true};
}

// The record is chosen either by name, whose kind supplies the key, or by namespace and id, with
// the decoder chosen from the id. Unknown names give 400, ids without a decoder 422, missing keys
// 404, read failures 500 and decode failures 422.
Reply Explorer::decode(const Query& q) const {
  const RecordKind* kind = nullptr;
  dat::ResourceKey key;
  if (const auto* name = param(q, "record")) {
    kind = record_kind_named(*name);
    if (kind == nullptr) {
      return error_reply(
          400, Error(fmt::format("unknown record '{}' (expected {})", *name, record_names())));
    }
    key = kind->key();
  } else {
    auto k = key_param(q);
    if (!k) return error_reply(k.error().status, k.error().error);
    key = std::move(*k);
    kind = record_kind_for(key.file_id);
    if (kind == nullptr)
      return error_reply(422, Error(no_decoder_message(key.namespace_, key.file_id)));
  }
  const auto& repo = state_->repo();
  auto winner = repo.find(key);
  if (!winner) return error_reply(500, std::move(winner).error());
  if (!*winner) {
    return error_reply(404,
                       content::missing_asset_error(key, kind->label, "in the explorer's layers"));
  }
  auto bytes = (*winner)->source->get_file_by_key(key);
  if (!bytes) {
    return error_reply(500,
                       state_->read_error(key, (*winner)->index, Error(std::move(bytes).error())));
  }
  auto record = kind->decode(*bytes, state_->sources.limits);
  if (!record) {
    return error_reply(422, Error::wrap(fmt::format("cannot decode {} of {}",
                                                    key_text(key.namespace_, key.file_id),
                                                    state_->layer_path((*winner)->index)),
                                        record.error()));
  }
  Reply r;
  // The record is written piecewise into the body of a default Reply.
  write_record_json([&r](std::string_view s) { r.body += s; }, *record);
  return r;
}

namespace {

dat::NamespacedId key_of(const dat::MergedEntry& m) {
  return dat::NamespacedId{m.winner.entry.namespace_, m.winner.entry.metadata.file_id};
}

// One page of the diff view: OLD's and NEW's merged views walked side by side
// in key order after the cursor, listing the keys they answer differently.
class DiffPage {
 public:
  // Holds references to the diff and to the name spans, which must outlive the page. One walk per
  // object, since walk moves the collected changes out.
  DiffPage(const ExplorerSources::Diff& d, std::span<const ShownLayer> old_shown,
           std::span<const ShownLayer> new_shown, std::optional<dat::NamespacedId> after,
           std::size_t limit)
      : d_(d), old_shown_(old_shown), new_shown_(new_shown), after_(after), limit_(limit) {}

  // Walks until the page is full, both views end, or `budget` has passed.
  ApiResult<Json> walk(dat::MergedView& old_view, dat::MergedView& new_view,
                       std::chrono::milliseconds budget) {
    const auto start = Clock::now();
    // A merge join: each view advances only when its current key has been used or skipped.
    auto o = old_view.next();
    auto n = new_view.next();
    for (;;) {
      if (!o) return failed(old_shown_, old_view, std::move(o).error());
      if (!n) return failed(new_shown_, new_view, std::move(n).error());
      if (!*o && !*n) break;
      // Both views start at the cursor key, so in practice this skips the cursor's own entry.
      if (*o && seen(**o)) {
        o = old_view.next();
        continue;
      }
      if (*n && seen(**n)) {
        n = new_view.next();
        continue;
      }
      // The smaller key goes first. If OLD is at A:5 and NEW at A:7, A:5 is only in OLD and is
      // listed as removed, and NEW stays at A:7.
      const bool only_old = *o && (!*n || key_of(**o) < key_of(**n));
      const bool only_new = !only_old && *n && (!*o || key_of(**n) < key_of(**o));
      const dat::NamespacedId k = only_old ? key_of(**o) : key_of(**n);
      // This is checked before knowing whether k differs, so the page ends at the first key
      // reached after it is full. With limit 2 and changes at keys 3 and 5, key 6 ends the page
      // with next set to 5, and the next page walks again from 5.
      if (changes_.size() == limit_) {
        // A key after a full page: the next page starts after its last change.
        next_ = last_change_;
        break;
      }
      if (only_old) {
        change(k, "removed", "in OLD, not in NEW");
        o = old_view.next();
      } else if (only_new) {
        change(k, "added", std::nullopt);
        n = new_view.next();
      } else {
        // Equal keys are compared, and both views advance whether or not a change was recorded.
        if (auto r = compare(k, (*o)->winner, (*n)->winner); !r)
          return std::unexpected(std::move(r).error());
        o = old_view.next();
        n = new_view.next();
      }
      // A key both sides hold costs a comparison of two payloads, up to the
      // largest payload read: the clock is looked at after every key.
      if (Clock::now() - start > budget) {
        // k has been fully handled, so the next page resumes just after it.
        next_ = k;
        partial_ = true;
        break;
      }
    }
    // changes_ is moved out here, which leaves this object spent.
    Json out{{"old", d_.old_name}, {"new", d_.new_name}, {"changes", std::move(changes_)}};
    end_page(out, next_, partial_);
    return out;
  }

 private:
  static std::unexpected<ApiError> failed(std::span<const ShownLayer> shown,
                                          const dat::MergedView& view, dat::DatError e) {
    return std::unexpected(ApiError{500, view_error(shown, view, std::move(e))});
  }

  // Whether a previous page listed `m`: it is at or before the cursor.
  bool seen(const dat::MergedEntry& m) const { return after_ && key_of(m) <= *after_; }

  // Also remembers the key as the cursor for a page that fills up.
  void change(const dat::NamespacedId& k, std::string_view what,
              std::optional<std::string_view> inexpressible) {
    Json c = key_json(k.ns.as_str(), k.file_id);
    c["change"] = what;
    c["cannot_express"] = inexpressible ? Json(*inexpressible) : Json(nullptr);
    changes_.push_back(std::move(c));
    last_change_ = k;
  }

  // A key both hold: changed when NEW's winner answers otherwise than OLD's.
  ApiResult<void> compare(const dat::NamespacedId& k, const dat::MergedEntry::Layer& ow,
                          const dat::MergedEntry::Layer& nw) {
    // A winner pruned in NEW but not in OLD is reported without reading any payload. Pruning in
    // OLD alone falls through to the payload comparison.
    if (nw.entry.metadata.pruned && !ow.entry.metadata.pruned) {
      change(k, "changed", "pruned in NEW, unpruned in OLD");
      return {};
    }
    // Each winner's index selects the reader among its own stack's mounts.
    auto differ = entries_differ(*d_.old_stack.mounts()[ow.index].reader, ow.entry,
                                 *d_.new_stack.mounts()[nw.index].reader, nw.entry);
    if (!differ) {
      return api_error(
          500, Error::wrap(fmt::format("cannot compare {}", key_text(k.ns.as_str(), k.file_id)),
                           Error(std::move(differ).error())));
    }
    if (*differ) change(k, "changed", std::nullopt);
    return {};
  }

  const ExplorerSources::Diff& d_;
  std::span<const ShownLayer> old_shown_, new_shown_;
  std::optional<dat::NamespacedId> after_;
  std::size_t limit_;
  Json changes_ = Json::array();
  std::optional<dat::NamespacedId> next_, last_change_;
  bool partial_ = false;
};

}  // namespace

// Without a diff pair, 404 tells the user how to start the explorer with one.
Reply Explorer::diff(const Query& q) const {
  if (!state_->sources.diff)
    return error_reply(404, Error("no diff: start the explorer with --diff OLD NEW"));
  const auto& d = *state_->sources.diff;
  std::optional<dat::NamespacedId> after;
  if (const auto* text = param(q, "after")) {
    auto cursor = cursor_param(*text);
    if (!cursor) return error_reply(cursor.error().status, cursor.error().error);
    after = *cursor;
  }
  auto limit = limit_param(q);
  if (!limit) return error_reply(limit.error().status, limit.error().error);
  // With a cursor, both views open at the cursor key; DiffPage's seen then skips that key itself.
  auto open = [&](const content::ContentRepository& repo) {
    return after
               ? repo.merged_view(dat::ResourceKey{std::string(after->ns.as_str()), after->file_id})
               : repo.merged_view();
  };
  auto old_view = open(d.old_stack);
  if (!old_view) return error_reply(500, Error(std::move(old_view).error()));
  auto new_view = open(d.new_stack);
  if (!new_view) return error_reply(500, Error(std::move(new_view).error()));
  // The page is built and walked in one expression, so the references it keeps into d and the
  // state live throughout.
  auto page = DiffPage(d, state_->old_shown, state_->new_shown, after, *limit)
                  .walk(*old_view, *new_view, state_->budget);
  if (!page) return error_reply(page.error().status, page.error().error);
  return json_reply(*page);
}

}  // namespace mva::serve
