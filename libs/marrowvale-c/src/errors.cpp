// Statuses, error objects, the version, and the buffers handed to callers.

#include <cstdlib>
#include <cstring>
#include <variant>

#include "handles.hpp"
#include "marrowvale/common/error_chain.hpp"
#include "marrowvale/common/utf8.hpp"
#include "marrowvale/version.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// Maps the library's errors to C statuses and error objects, and implements the mv_error
// accessors, the version queries and mv_free. status_of relies on the data library's error kinds
// being ordered like statuses 1 to 14, which these asserts check at build time. failure() builds
// the caller's record from either error type, and report() turns it into a heap mv_error after
// making its texts UTF-8. The functions taking an mv_error accept NULL or a freed handle and
// answer with an empty or default value.
static_assert(MV_VERSION_MAJOR == MARROWVALE_VERSION_MAJOR &&
                  MV_VERSION_MINOR == MARROWVALE_VERSION_MINOR &&
                  MV_VERSION_PATCH == MARROWVALE_VERSION_PATCH,
              "marrowvale.h states another version than the project's");

namespace marrowvale::capi {

namespace {

using Kind = dat::DatError::Kind;

// The data library's kinds are statuses 1 to 14 in their order; a new kind
// needs its status added to the header first.
static_assert(std::variant_size_v<dat::DatError::Payload> == 14);
static_assert(static_cast<int>(Kind::Io) + 1 == MV_E_IO);
static_assert(static_cast<int>(Kind::PathError) + 1 == MV_E_PATH);
static_assert(static_cast<int>(Kind::OutOfMemory) + 1 == MV_E_OUT_OF_MEMORY);

// Fails to build (-Wswitch) when the header gains a status that statuses.def
// does not list.
[[maybe_unused]] constexpr bool listed(mv_status status) {
  switch (status) {
#define MV_STATUS(name, bases, doc) \
  case name:                        \
    return true;
#include "statuses.def"
#undef MV_STATUS
  }
  return false;
}

mv_status status_of(const dat::DatError& e) {
  // Kind index 0 is status 1, so Kind::Io maps to MV_E_IO by adding one.
  return static_cast<mv_status>(static_cast<int>(e.kind()) + 1);
}

int os_code_of(const dat::DatError& e) {
  const auto cause = e.source();
  // Only an IoError cause carries an OS code; any other source gives 0.
  if (const auto* io = std::get_if<const dat::IoError*>(&cause)) return (*io)->os_code();
  return 0;
}

}  // namespace

Failure failure(const dat::DatError& error) {
  return {status_of(error), error.message(), common::render_error_chain("", error),
          os_code_of(error)};
}

Failure failure(const content::Error& error) {
  const dat::DatError* inner = error.dat_error();
  // A content error wrapping a data error takes that error's status and OS code; otherwise it gets
  // MV_E_CONTENT and 0.
  return {inner != nullptr ? status_of(*inner) : MV_E_CONTENT, error.message(), error.long_form(),
          inner != nullptr ? os_code_of(*inner) : 0};
}

Failure failure(mv_status status, std::string message) {
  // With no cause behind it, the long form is the message itself.
  std::string long_form = message;
  return {status, std::move(message), std::move(long_form), 0};
}

Failure bare_failure(mv_status status, const char* message) noexcept {
  try {
    return failure(status, message);
  } catch (...) {
    // If copying the message throws, the status survives with empty texts.
    return Failure{status, {}, {}, 0};
  }
}

Failure copy_failure(const Failure& f) noexcept {
  try {
    return f;
  } catch (...) {
    return Failure{f.status, {}, {}, f.os_code};
  }
}

mv_status report(mv_error** err, Failure f) noexcept {
  const mv_status status = f.status;
  // With err NULL nothing is allocated, and the status is still returned.
  if (err == nullptr) return status;
  try {
    // Messages may quote a caller's bytes; what the interface hands out is UTF-8.
    f.message = common::detail::utf8_lossy(f.message);
    f.long_form = common::detail::utf8_lossy(f.long_form);
    *err = release_new<mv_error>(std::move(f));
  } catch (...) {
    *err = nullptr;
  }
  return status;
}

bool poisoned([[maybe_unused]] const void* h) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  return __asan_address_is_poisoned(h) != 0;
#else
  return false;
#endif
}

}  // namespace marrowvale::capi

using namespace marrowvale::capi;

namespace {

// One text of an error; "" for NULL or a dead handle.
const char* error_text(const mv_error* error, std::string Failure::*text, std::size_t* len) {
  // The pointer points into the error object and stays valid until mv_error_free; for NULL or a
  // dead handle it is a static empty literal.
  const std::string_view s = is_live(error) ? std::string_view(error->failure.*text) : "";
  if (len != nullptr) *len = s.size();
  return s.data();
}

}  // namespace

extern "C" {

const char* mv_version(void) {
  return MARROWVALE_VERSION;
}

unsigned mv_version_number(void) {
  // Version 1.2.3, for example, gives 10203.
  return MARROWVALE_VERSION_MAJOR * 10000 + MARROWVALE_VERSION_MINOR * 100 +
         MARROWVALE_VERSION_PATCH;
}

const char* mv_status_name(int status) {
  switch (status) {
#define MV_STATUS(name, bases, doc) \
  case name:                        \
    return #name;
#include "statuses.def"
#undef MV_STATUS
  }
  return "unknown status";
}

void mv_error_free(mv_error* error) {
  destroy(error);
}

mv_status mv_error_status(const mv_error* error) {
  if (error == nullptr) return MV_OK;
  // A freed or wrong-type handle is reported as MV_E_INVALID_ARGUMENT rather than read.
  return is_live(error) ? error->failure.status : MV_E_INVALID_ARGUMENT;
}

const char* mv_error_message(const mv_error* error, size_t* len) {
  return error_text(error, &Failure::message, len);
}

const char* mv_error_long_form(const mv_error* error, size_t* len) {
  return error_text(error, &Failure::long_form, len);
}

int mv_error_os_code(const mv_error* error) {
  return is_live(error) ? error->failure.os_code : 0;
}

void mv_free(void* buffer) {
  std::free(buffer);
}

}  // extern "C"
