// The caller's arguments checked and converted, the options handle, and
// results handed back.

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "handles.hpp"
#include "marrowvale/common/utf8.hpp"

namespace marrowvale::capi {

// Turns the raw pointers, lengths and integers of the C entry points into checked views, paths and
// spans, and hands results back in malloc'd buffers or through optional out-pointers. Every
// argument failure carries MV_E_INVALID_ARGUMENT and a message prefixed with the entry point's
// name. The shared read helpers take a PayloadRead or KeyRead callback, so each *_read,
// *_read_alloc and *_read_many entry point only supplies the lookup. The mv_options functions run
// inside guard and edit the tagged options handle one field at a time, checking a value before
// storing it. These asserts keep the header's limits, used below to bound MV_OPT_LEVEL and
// MV_OPT_JOBS, equal to the writer's own.
static_assert(MV_MAX_LEVEL == marrowvale::dat::WriteOptions::MAX_LEVEL);
static_assert(MV_MAX_JOBS == marrowvale::dat::WriteOptions::MAX_JOBS);

std::unexpected<Failure> Call::invalid(std::string_view what) const {
  return fail(MV_E_INVALID_ARGUMENT, what);
}

std::unexpected<Failure> Call::fail(mv_status status, std::string_view what) const {
  // The text becomes, for example, "mv_archive_read: buffer is NULL"; through failure(status,
  // message) the long form is that same text and the OS code is 0.
  return std::unexpected(failure(status, fmt::format("{}: {}", function_, what)));
}

Outcome<std::string_view> Call::text(const char* p, std::size_t len, const char* name) const {
  if (p == nullptr) {
    // NULL with length 0 is an empty view, but NULL with, say, length 5 is refused rather than
    // read.
    if (len != 0) return invalid(fmt::format("{} is NULL but its length is {}", name, len));
    return std::string_view();
  }
  return std::string_view(p, len);
}

Outcome<std::string_view> Call::label(const char* p, std::size_t len, const char* name) const {
  // The length first: the caller's bytes past what a label can hold are never read.
  // The reader's own error, short of quoting bytes it will not read.
  if (p != nullptr && len > dat::ResourceNamespace::kSize) {
    // The failure keeps the reader's InvalidNamespace kind, so its status comes from status_of
    // rather than being MV_E_INVALID_ARGUMENT; NULL is let through here so that text() reports a
    // NULL with a nonzero length.
    return std::unexpected(failure(dat::DatError(dat::dat_error::InvalidNamespace{fmt::format(
        "namespace label of {} bytes exceeds {} bytes", len, dat::ResourceNamespace::kSize)})));
  }
  return text(p, len, name);
}

Outcome<std::filesystem::path> Call::path(const char* p, std::size_t len, const char* name) const {
  // Checked before text() and before validate_utf8, so an overlong length is refused without a
  // byte of it being read or scanned.
  if (len > MV_MAX_PATH_BYTES) {
    return invalid(fmt::format("{} is {} bytes, over the {} a path or URL may take", name, len,
                               MV_MAX_PATH_BYTES));
  }
  MV_TRY(const std::string_view s, text(p, len, name));
  // validate_utf8 returns a set optional at the first bad sequence, and its description goes into
  // the message.
  if (auto bad = common::detail::validate_utf8(s))
    return invalid(fmt::format("{} is not UTF-8: {}", name, common::detail::utf8_error_text(*bad)));
  // The system would read the path only up to the NUL: another file.
  if (s.find('\0') != std::string_view::npos)
    return invalid(fmt::format("{} holds a NUL byte", name));
  return dat::path_from_utf8(s);
}

Outcome<std::span<const std::uint8_t>> Call::bytes(const void* p, std::size_t size,
                                                   const char* name) const {
  if (p == nullptr && size != 0)
    return invalid(fmt::format("{} is NULL but its size is {}", name, size));
  // A non-NULL pointer with size 0 also gives an empty span, so the caller's pointer is not kept.
  if (size == 0) return std::span<const std::uint8_t>();
  return std::span(static_cast<const std::uint8_t*>(p), size);
}

Outcome<mv_options> options_of(const Call& call, const mv_options* options) {
  // NULL means the defaults of a value-initialised mv_options; otherwise the handle is checked and
  // returned as a copy, so later changes to the handle do not reach what was built from it.
  if (options == nullptr) return mv_options();
  MV_TRY(const mv_options* o, call.handle(options, "options"));
  return *o;
}

Outcome<> payload_fits(const Call& call, std::size_t size) {
  // The bound follows the type of the entry's size field, so a payload whose length that field
  // could not state is refused with MV_E_LIMIT_EXCEEDED before any write.
  constexpr auto kMost = std::numeric_limits<decltype(dat::MvaEntry::size)>::max();
  if (size <= kMost) return {};
  return call.fail(
      MV_E_LIMIT_EXCEEDED,
      fmt::format("a payload of {} bytes is over the {} bytes an entry holds", size, kMost));
}

Outcome<> read_into(const Call& call, const PayloadRead& read, void* buffer, std::size_t capacity,
                    std::size_t* len) {
  MV_TRY(std::size_t* const n, call.out(len, "len"));
  // A NULL buffer is allowed only with capacity 0, which is how a caller asks for the length
  // alone.
  if (buffer == nullptr && capacity != 0)
    return call.invalid(fmt::format("buffer is NULL but capacity is {}", capacity));
  MV_TRY(const dat::Bytes bytes, read());
  *n = bytes.size();
  if (bytes.size() > capacity) {
    return call.fail(
        MV_E_BUFFER_TOO_SMALL,
        fmt::format("the payload is {} bytes, the buffer holds {}", bytes.size(), capacity));
  }
  // Skipped when empty because the buffer may then be NULL.
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  return {};
}

Outcome<> read_alloc(const Call& call, const PayloadRead& read, void** out, std::size_t* len) {
  // Both outputs are checked before read(), so a bad argument costs no read.
  MV_TRY(void** const result, call.out(out, "out"));
  MV_TRY(std::size_t* const n, call.out(len, "len"));
  MV_TRY(const dat::Bytes bytes, read());
  return give_out(call, bytes, result, n);
}

Outcome<> read_many(const Call& call, std::size_t count, const char* const* ns,
                    const std::size_t* ns_lens, const std::uint32_t* file_ids, void** outs,
                    std::size_t* lens, mv_status* statuses, mv_error** errors,
                    const KeyRead& read) {
  // With count 0 every array may be NULL and the call succeeds; errors is optional for any count.
  if (count > 0) {
    const std::pair<const void*, const char*> arrays[] = {
        {ns, "ns"},     {ns_lens, "ns_lens"}, {file_ids, "file_ids"},
        {outs, "outs"}, {lens, "lens"},       {statuses, "statuses"}};
    for (const auto& [array, name] : arrays)
      if (array == nullptr) return call.invalid(fmt::format("{} is NULL", name));
  }
  std::optional<Failure> first;
  for (std::size_t i = 0; i < count; ++i) {
    // Each slot is reset before its read, so a failed key leaves NULL and 0 rather than stale
    // values.
    outs[i] = nullptr;
    lens[i] = 0;
    if (errors != nullptr) errors[i] = nullptr;
    // contained() turns an exception from one read into that key's failure, so the loop goes on to
    // the next key.
    Outcome<> item = contained([&]() -> Outcome<> {
      MV_TRY(const dat::Bytes bytes, read(ns[i], ns_lens[i], file_ids[i]));
      return give_out(call, bytes, &outs[i], &lens[i]);
    });
    statuses[i] = item ? MV_OK : item.error().status;
    if (item) continue;
    // The first failure becomes the call's own and its slot gets a copy; later ones are moved into
    // their slots, or dropped when errors is NULL. Keys that succeed, are missing, then fail with
    // an I/O error give statuses MV_OK, MV_E_NOT_FOUND, MV_E_IO, and the call returns
    // MV_E_NOT_FOUND.
    if (!first) {
      first = std::move(item).error();
      if (errors != nullptr) report(&errors[i], copy_failure(*first));
    } else if (errors != nullptr) {
      report(&errors[i], std::move(item).error());
    }
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

void set_entry(const dat::MvaEntry& e, std::uint32_t* type_id, std::uint64_t* size,
               std::uint64_t* stored_size, std::uint32_t* flags) noexcept {
  // Each output is optional and set on its own; the stored size is the entry's comp_size.
  if (type_id != nullptr) *type_id = e.type_id;
  if (size != nullptr) *size = e.size;
  if (stored_size != nullptr) *stored_size = e.comp_size;
  if (flags != nullptr) *flags = e.flags;
}

Outcome<> set_found(Outcome<dat::MvaEntry> lookup, int* found) {
  // MV_E_NOT_FOUND is the one failure turned into *found = 0; any other failure is passed on with
  // *found unwritten. found is written without a NULL check, so callers pass a checked pointer.
  if (!lookup && lookup.error().status != MV_E_NOT_FOUND)
    return std::unexpected(std::move(lookup).error());
  *found = lookup ? 1 : 0;
  return {};
}

Outcome<> give_out(const Call& call, std::span<const std::uint8_t> bytes, void** out,
                   std::size_t* len) {
  // One byte more, so that text can be NUL-terminated and nothing is NULL.
  void* copy = std::malloc(bytes.size() + 1);
  if (copy == nullptr) {
    return call.fail(MV_E_OUT_OF_MEMORY,
                     fmt::format("cannot allocate {} bytes for the result", bytes.size() + 1));
  }
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  // An empty payload gives a 1-byte buffer holding 0 and a length of 0.
  static_cast<std::uint8_t*>(copy)[bytes.size()] = 0;
  *out = copy;
  // The length is optional here; read_alloc checks its own before calling.
  if (len != nullptr) *len = bytes.size();
  return {};
}

void set_text(std::string_view s, const char** text, std::size_t* len) noexcept {
  // Borrowed: the pointer stays valid only while the string that s views is alive.
  if (text != nullptr) *text = s.data();
  if (len != nullptr) *len = s.size();
}

Outcome<bool> switch_value(const Call& call, std::uint64_t value) {
  // Values above 1 are refused rather than taken as on: 2 fails.
  if (value > 1) return call.invalid(fmt::format("an on/off option takes 0 or 1, not {}", value));
  return value == 1;
}

}  // namespace marrowvale::capi

using namespace marrowvale::capi;

extern "C" {

mv_status mv_options_create(mv_options** out, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(auto* const result, call.out(out, "out"));
    *result = release_new<mv_options>();
    return {};
  });
}

void mv_options_free(mv_options* options) {
  // destroy ignores NULL and handles that are not live.
  destroy(options);
}

mv_status mv_options_set_u64(mv_options* options, int option, uint64_t value, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(mv_options* const o, call.handle(options, "options"));
    switch (option) {
      case MV_OPT_MAX_PAYLOAD_SIZE:
        // Any 64-bit value is stored, with no range check.
        o->limits.max_payload_size = value;
        return {};
      case MV_OPT_MAX_NAMESPACES:
        if (value > std::numeric_limits<std::uint32_t>::max())
          return call.invalid(fmt::format("MV_OPT_MAX_NAMESPACES of {} is over UINT32_MAX", value));
        o->limits.max_namespaces = static_cast<std::uint32_t>(value);
        return {};
      case MV_OPT_VERIFY_CHECKSUMS: {
        MV_TRY(o->limits.verify_checksums, switch_value(call, value));
        return {};
      }
      case MV_OPT_MEMORY_MAPPED: {
        MV_TRY(o->memory_mapped, switch_value(call, value));
        return {};
      }
      case MV_OPT_JOBS:
        if (value > MV_MAX_JOBS)
          return call.invalid(fmt::format("MV_OPT_JOBS of {} is over {}", value, MV_MAX_JOBS));
        o->write.jobs = static_cast<unsigned>(value);
        return {};
      case MV_OPT_CHECKSUM: {
        MV_TRY(o->write.checksum, switch_value(call, value));
        return {};
      }
      case MV_OPT_COMPRESS: {
        MV_TRY(o->write.compress, switch_value(call, value));
        return {};
      }
      case MV_OPT_OVERWRITE: {
        MV_TRY(o->overwrite, switch_value(call, value));
        return {};
      }
      case MV_OPT_HINTS: {
        MV_TRY(o->write.hints, switch_value(call, value));
        return {};
      }
      case MV_OPT_REQUIRE_SIGNATURE: {
        MV_TRY(o->limits.trust.require, switch_value(call, value));
        return {};
      }
      case MV_OPT_MAX_CHECKED_WINDOWS_MEMORY:
        o->limits.max_checked_windows_memory = value;
        return {};
      case MV_OPT_LEVEL:
        // 0 is refused, as is anything over MV_MAX_LEVEL.
        if (value < 1 || value > MV_MAX_LEVEL)
          return call.invalid(
              fmt::format("MV_OPT_LEVEL of {} is not between 1 and {}", value, MV_MAX_LEVEL));
        o->write.level = static_cast<int>(value);
        return {};
    }
    // Reached for any option the switch does not name, with no field changed.
    return call.invalid(fmt::format("unknown option {}", option));
  });
}

mv_status mv_options_get_u64(const mv_options* options, int option, uint64_t* value,
                             mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_options* const o, call.handle(options, "options"));
    MV_TRY(uint64_t* const v, call.out(value, "value"));
    switch (option) {
      case MV_OPT_MAX_PAYLOAD_SIZE:
        *v = o->limits.max_payload_size;
        return {};
      case MV_OPT_MAX_NAMESPACES:
        *v = o->limits.max_namespaces;
        return {};
      case MV_OPT_VERIFY_CHECKSUMS:
        *v = o->limits.verify_checksums;
        return {};
      case MV_OPT_MEMORY_MAPPED:
        *v = o->memory_mapped;
        return {};
      case MV_OPT_JOBS:
        *v = o->write.jobs;
        return {};
      case MV_OPT_CHECKSUM:
        *v = o->write.checksum.value_or(false);
        return {};
      case MV_OPT_COMPRESS:
        *v = o->write.compress;
        return {};
      case MV_OPT_OVERWRITE:
        *v = o->overwrite;
        return {};
      case MV_OPT_HINTS:
        *v = o->write.hints;
        return {};
      case MV_OPT_REQUIRE_SIGNATURE:
        *v = o->limits.trust.require;
        return {};
      case MV_OPT_MAX_CHECKED_WINDOWS_MEMORY:
        *v = o->limits.max_checked_windows_memory;
        return {};
      case MV_OPT_LEVEL:
        *v = static_cast<std::uint64_t>(o->write.level);
        return {};
    }
    return call.invalid(fmt::format("unknown option {}", option));
  });
}

mv_status mv_options_add_trusted_key(mv_options* options, const void* key, size_t len,
                                     mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(mv_options* const o, call.handle(options, "options"));
    MV_TRY(const auto bytes, call.bytes(key, len, "key"));
    marrowvale::dat::PublicKey pub{};
    // The length must equal the PublicKey type's size exactly; the key is appended only after both
    // this and the fault check pass.
    if (bytes.size() != pub.size()) {
      return call.invalid(
          fmt::format("a public key is {} bytes, not {}", pub.size(), bytes.size()));
    }
    std::copy(bytes.begin(), bytes.end(), pub.begin());
    if (auto fault = marrowvale::dat::public_key_fault(pub))
      return call.invalid("not a public key to trust: " + *fault);
    o->limits.trust.keys.push_back(pub);
    return {};
  });
}

mv_status mv_options_add_trusted_key_file(mv_options* options, const char* path, size_t path_len,
                                          mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(mv_options* const o, call.handle(options, "options"));
    MV_TRY(const auto file, call.path(path, path_len, "path"));
    // Into a copy, so that a refused file leaves the options as they were.
    auto trust = o->limits.trust;
    // trust_key_file works on the copy, which is moved back only when it succeeds.
    if (auto read = marrowvale::dat::trust_key_file(trust, file); !read)
      return std::unexpected(failure(read.error()));
    o->limits.trust = std::move(trust);
    return {};
  });
}

mv_status mv_options_set_signing_key(mv_options* options, const char* path, size_t path_len,
                                     mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(mv_options* const o, call.handle(options, "options"));
    MV_TRY(const auto file, call.path(path, path_len, "path"));
    auto key = marrowvale::dat::SigningKey::load(file);
    if (!key) return std::unexpected(failure(key.error()));
    // The key is shared so that handles made with these options keep it alive; write.sign is a raw
    // pointer to the same key, valid while sign holds it, and both are replaced together.
    o->sign = std::make_shared<const marrowvale::dat::SigningKey>(std::move(*key));
    o->write.sign = o->sign.get();
    return {};
  });
}

}  // extern "C"
