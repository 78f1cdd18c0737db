#pragma once
// What every entry point of the C interface shares: the handles behind the
// opaque types, the checks of the caller's arguments, and the guard that
// turns an outcome, or an exception, into a status and an error object.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowvale/common/try.hpp"
#include "marrowvale/content/error.hpp"
#include "marrowvale/content/repository.hpp"
#include "marrowvale/content/soul_emote.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_update.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/resource.hpp"
#include "marrowvale/marrowvale.h"

namespace marrowvale::capi {

/// A failure as the caller will see it.
struct Failure {
  mv_status status = MV_E_INTERNAL;
  std::string message;
  std::string long_form;
  int os_code = 0;
};

template <class T = void>
using Outcome = std::expected<T, Failure>;

Failure failure(const dat::DatError& error);
Failure failure(const content::Error& error);
/// A failure of this layer, with no cause behind it.
Failure failure(mv_status status, std::string message);

/// The names of one entry point's arguments in its messages ("mv_archive_read: buffer is NULL").
class Call {
 public:
  explicit Call(const char* function) : function_(function) {}

  /// A failure of the caller's argument.
  std::unexpected<Failure> invalid(std::string_view what) const;
  /// A failure of this layer, prefixed with the function's name.
  std::unexpected<Failure> fail(mv_status status, std::string_view what) const;

  /// Text of `len` bytes at `p`; NULL only with length 0.
  Outcome<std::string_view> text(const char* p, std::size_t len, const char* name) const;
  /// A namespace label, its length checked against 1 to 32 bytes before a
  /// byte of it is read: MV_E_INVALID_NAMESPACE otherwise.
  Outcome<std::string_view> label(const char* p, std::size_t len, const char* name) const;
  /// A path (or URL) given as UTF-8: at most MV_MAX_PATH_BYTES, checked before
  /// a byte is read; no invalid sequence, no NUL byte.
  Outcome<std::filesystem::path> path(const char* p, std::size_t len, const char* name) const;
  /// Bytes given by the caller; NULL only with size 0.
  Outcome<std::span<const std::uint8_t>> bytes(const void* p, std::size_t size,
                                               const char* name) const;
  /// A required output.
  template <class T>
  Outcome<T*> out(T* p, const char* name) const {
    if (p == nullptr) return invalid(std::string(name) + " is NULL");
    return p;
  }
  /// A live handle of type H.
  template <class H>
  Outcome<H*> handle(H* h, const char* name) const;

 private:
  const char* function_;
};

// ---- handles ----

/// Each handle starts with a tag of its type, cleared when it is freed, so a
/// handle of the wrong type or one freed already is refused where that shows.
template <std::uint32_t Tag>
struct Tagged {
  static constexpr std::uint32_t kTag = Tag;
  std::uint32_t tag = Tag;
};

/// Whether `h` is a live handle of type H. Best-effort: freed memory may be
/// reused. Under AddressSanitizer freed memory is poisoned and never read.
bool poisoned(const void* h) noexcept;
template <class H>
bool is_live(const H* h) noexcept {
  return h != nullptr && !poisoned(h) && h->tag == H::kTag;
}

template <class H>
Outcome<H*> Call::handle(H* h, const char* name) const {
  if (h == nullptr) return invalid(std::string(name) + " is NULL");
  if (!is_live(h)) return invalid(std::string(name) + " is not a live handle (freed already?)");
  return h;
}

/// Gives up a new handle to the caller.
template <class H, class... A>
H* release_new(A&&... args) {
  return std::make_unique<H>(std::forward<A>(args)...).release();
}

/// Frees a handle given back by the caller; NULL and dead handles are ignored.
template <class H>
void destroy(H* h) noexcept {
  if (!is_live(h)) return;
  // Through a volatile reference: a plain store just before the delete is a
  // dead store the compiler may drop, and a second free would then pass.
  static_cast<volatile std::uint32_t&>(h->tag) = 0;
  std::unique_ptr<H> owned(h);
}

}  // namespace marrowvale::capi

struct mv_error : marrowvale::capi::Tagged<0x4D564552> {
  explicit mv_error(marrowvale::capi::Failure f) : failure(std::move(f)) {}
  marrowvale::capi::Failure failure;
};

// The options as the library's readers and writers take them: each option
// sets one field, and every handle made with them passes the structs on whole.
struct mv_options : marrowvale::capi::Tagged<0x4D564F50> {
  marrowvale::dat::ReadOptions limits;
  marrowvale::dat::WriteOptions write;  // `sign` is the key below
  bool memory_mapped = false;
  bool overwrite = false;
  /// Shared by the handles made with these options, which sign with it.
  std::shared_ptr<const marrowvale::dat::SigningKey> sign;
};

struct mv_archive : marrowvale::capi::Tagged<0x4D564152> {
  /// The positional reads under the reader, which a checking reader shares.
  std::shared_ptr<const marrowvale::dat::FileExtPolyfill> source;
  std::shared_ptr<const marrowvale::dat::MvaReader> reader;
  /// How record reads name the archive and bound decoding.
  marrowvale::content::AssetReadOptions read_options;
  std::vector<std::string> labels;  // NUL-terminated copies, by namespace number
};

struct mv_repo : marrowvale::capi::Tagged<0x4D565250> {
  explicit mv_repo(marrowvale::content::ContentRepository r);
  marrowvale::content::ContentRepository repo;
  marrowvale::dat::LayeredResourceResolver resolver;
  std::vector<std::string> layers;   // display paths, by layer
  std::vector<std::string> skipped;  // display paths, by skipped archive
};

struct mv_iter : marrowvale::capi::Tagged<0x4D564954> {
  /// Over an archive: the walk and the reader it reads.
  std::shared_ptr<const marrowvale::dat::MvaReader> reader;
  std::unique_ptr<marrowvale::dat::ResourceEnumerator> walk;
  /// Over a repository.
  std::optional<marrowvale::dat::MergedView> view;
  std::optional<marrowvale::dat::MergedEntry> current;
  std::string label;  // the current entry's, NUL-terminated
  bool started = false;
  std::optional<marrowvale::capi::Failure> failed;
};

struct mv_emotes : marrowvale::capi::Tagged<0x4D56454D> {
  explicit mv_emotes(marrowvale::content::SoulEmoteCatalog c) : catalog(std::move(c)) {
    for (const auto& [token, _] : catalog.tokens()) longest_token = std::max(longest_token, token.size());
  }
  marrowvale::content::SoulEmoteCatalog catalog;
  std::size_t longest_token = 0;
};

struct mv_writer : marrowvale::capi::Tagged<0x4D565752> {
  std::optional<marrowvale::dat::MvaWriter> writer;  // empty once written
  bool overwrite = false;
  std::shared_ptr<const marrowvale::dat::SigningKey> sign;  // the writer's key, kept alive
};

struct mv_stream_writer : marrowvale::capi::Tagged<0x4D565357> {
  mv_stream_writer(marrowvale::dat::MvaStreamWriter w,
                   std::shared_ptr<const marrowvale::dat::SigningKey> key)
      : sign(std::move(key)), writer(std::move(w)) {}
  std::shared_ptr<const marrowvale::dat::SigningKey> sign;  // outlives the writer that uses it
  std::optional<marrowvale::dat::MvaStreamWriter> writer;   // empty once finished
};

struct mv_updater : marrowvale::capi::Tagged<0x4D565550> {
  mv_updater(marrowvale::dat::MvaUpdater u, std::shared_ptr<const marrowvale::dat::SigningKey> key)
      : sign(std::move(key)), updater(std::move(u)) {}
  std::shared_ptr<const marrowvale::dat::SigningKey> sign;  // outlives the updater that uses it
  std::optional<marrowvale::dat::MvaUpdater> updater;       // empty once committed
};

namespace marrowvale::capi {

/// A failure with `message` when there is memory for it, else its status alone.
Failure bare_failure(mv_status status, const char* message) noexcept;
/// A copy of `f`, or its status alone when there is no memory for more.
Failure copy_failure(const Failure& f) noexcept;

/// Runs `body`, turning any exception it throws into a failure.
template <class F>
Outcome<> contained(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return std::unexpected(bare_failure(MV_E_OUT_OF_MEMORY, "out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(bare_failure(MV_E_INTERNAL, e.what()));
  } catch (...) {
    return std::unexpected(bare_failure(MV_E_INTERNAL, "an unknown exception"));
  }
}

/// Sets *err (when err is not NULL) to a new error object for `failure` and
/// returns its status; *err stays NULL when the object cannot be allocated.
mv_status report(mv_error** err, Failure failure) noexcept;

/// Runs the body of an entry point: *err cleared first, the outcome turned
/// into a status, and no exception let through.
template <class F>
mv_status guard(mv_error** err, F&& body) noexcept {
  if (err != nullptr) *err = nullptr;
  Outcome<> outcome = contained(std::forward<F>(body));
  if (outcome) return MV_OK;
  return report(err, std::move(outcome).error());
}

/// The options to use: the caller's, or the defaults for NULL.
Outcome<mv_options> options_of(const Call& call, const mv_options* options);
/// The value of an on/off option: 0 or 1.
Outcome<bool> switch_value(const Call& call, std::uint64_t value);
/// Refuses a payload larger than an entry can state.
Outcome<> payload_fits(const Call& call, std::size_t size);
/// A payload read by an entry point.
using PayloadRead = std::function<Outcome<dat::Bytes>()>;
/// The body of the *_read functions: the payload copied to the caller's
/// buffer, or the length it needs.
Outcome<> read_into(const Call& call, const PayloadRead& read, void* buffer, std::size_t capacity,
                    std::size_t* len);
/// The body of the *_read_alloc functions: the payload in a new buffer.
Outcome<> read_alloc(const Call& call, const PayloadRead& read, void** out, std::size_t* len);
/// A payload read by key: the caller's label bytes and file id.
using KeyRead = std::function<Outcome<dat::Bytes>(const char*, std::size_t, std::uint32_t)>;
/// The body of the *_read_many functions: every key read whatever the others
/// do, each result in its slot, and the first failure the call's.
Outcome<> read_many(const Call& call, std::size_t count, const char* const* ns,
                    const std::size_t* ns_lens, const std::uint32_t* file_ids, void** outs,
                    std::size_t* lens, mv_status* statuses, mv_error** errors, const KeyRead& read);
/// What a stat gives of an entry; each output optional.
void set_entry(const dat::MvaEntry& e, std::uint32_t* type_id, std::uint64_t* size,
               std::uint64_t* stored_size, std::uint32_t* flags) noexcept;
/// The body of the *_contains functions: *found from a lookup, a missing key
/// being no failure.
Outcome<> set_found(Outcome<dat::MvaEntry> lookup, int* found);
/// Hands bytes over in a buffer the caller frees with mv_free(), NUL-terminated.
Outcome<> give_out(const Call& call, std::span<const std::uint8_t> bytes, void** out,
                   std::size_t* len);
/// Gives `s` out as the borrowed string and length of a function's outputs.
void set_text(std::string_view s, const char** text, std::size_t* len) noexcept;

}  // namespace marrowvale::capi
