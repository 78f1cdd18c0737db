/*
 * Implements ReadError as a pointer to one heap Rep that holds the data for every kind, so moves
 * are cheap and copies are deep. with_context wraps an error in a Context layer that keeps the
 * failing error as its inner error. Queries such as io and is_end_of_data look through to the
 * innermost error, while message and debug render each layer in turn. A moved-from error has a
 * null rep and reads as end of data.
 */
#include "marrowvale/common/read_error.hpp"

#include <fmt/format.h>

namespace marrowvale::common {

// Example: field "x" in record "Vector3" gives "While parsing field 'x' in Vector3", with the
// caller's file and line attached.
ContextEntry ContextEntry::field(std::string_view field, std::string_view record,
                                 std::source_location where) {
  return ContextEntry{fmt::format("While parsing field '{}' in {}", field, record),
                      std::string(where.file_name()), where.line()};
}

// The defaults describe end of data: an Io kind carrying the unexpected-end error.
struct ReadError::Rep {
  Kind kind = Kind::Io;
  IoError io = IoError::unexpected_eof();
  std::uint64_t position = 0;
  std::string message;
  std::vector<VariantFailure> variants;
  std::shared_ptr<const ReadError> inner;
  std::vector<ContextEntry> context;
  std::vector<FailurePoint> points;
};

ReadError::ReadError(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}

ReadError::ReadError(IoError io) : rep_(std::make_unique<Rep>()) {
  rep_->io = std::move(io);
}

// Copying duplicates the whole Rep, including its vectors, but the inner error is shared through
// its shared_ptr rather than copied.
ReadError::ReadError(const ReadError& other)
    : rep_(other.rep_ ? std::make_unique<Rep>(*other.rep_) : nullptr) {}
ReadError::ReadError(ReadError&& other) noexcept = default;
ReadError& ReadError::operator=(const ReadError& other) {
  if (this != &other) rep_ = other.rep_ ? std::make_unique<Rep>(*other.rep_) : nullptr;
  return *this;
}
ReadError& ReadError::operator=(ReadError&& other) noexcept = default;
ReadError::~ReadError() = default;

// A moved-from error has no contents; it reads as the default, end of data.
const ReadError::Rep& ReadError::rep() const {
  static const Rep empty;
  return rep_ ? *rep_ : empty;
}

ReadError ReadError::end_of_data() {
  return ReadError(std::make_unique<Rep>());
}

ReadError ReadError::assertion(std::uint64_t position, std::string message) {
  auto r = std::make_unique<Rep>();
  r->kind = Kind::Assertion;
  r->position = position;
  r->message = std::move(message);
  return ReadError(std::move(r));
}

ReadError ReadError::variant(std::uint64_t position, std::vector<VariantFailure> attempts) {
  auto r = std::make_unique<Rep>();
  r->kind = Kind::Variant;
  r->position = position;
  r->variants = std::move(attempts);
  return ReadError(std::move(r));
}

// An error that is already a Context layer gains the entry in place, so nested field failures add
// to one list in the order they arrive. Any other kind is moved into a new Context layer as its
// inner error, and any failure points it carries stay with it.
ReadError ReadError::with_context(ContextEntry entry) && {
  if (!rep_) rep_ = std::make_unique<Rep>();
  if (rep_->kind == Kind::Context) {
    rep_->context.push_back(std::move(entry));
    return std::move(*this);
  }
  auto outer = std::make_unique<Rep>();
  outer->kind = Kind::Context;
  outer->inner = std::make_shared<const ReadError>(std::move(*this));
  outer->context.push_back(std::move(entry));
  return ReadError(std::move(outer));
}

// Points go on this layer only. After with_context wraps an error, the points added earlier sit on
// the inner error, and the outer layer's debug text shows them only inside the inner error's text.
ReadError ReadError::with_failure_point(FailurePoint point) && {
  if (!rep_) rep_ = std::make_unique<Rep>();
  rep_->points.push_back(std::move(point));
  return std::move(*this);
}

ReadError::Kind ReadError::kind() const {
  return rep().kind;
}
const std::vector<ContextEntry>& ReadError::context() const {
  return rep().context;
}
std::uint64_t ReadError::position() const {
  return rep().position;
}
const std::string& ReadError::assertion_message() const {
  return rep().message;
}
const std::vector<VariantFailure>& ReadError::variants() const {
  return rep().variants;
}
const std::vector<FailurePoint>& ReadError::failure_points() const {
  return rep().points;
}

// Recurses through Context layers; a Context layer with no inner error counts as the innermost
// itself.
const ReadError& ReadError::innermost() const {
  const Rep& r = rep();
  return r.kind == Kind::Context && r.inner ? r.inner->innermost() : *this;
}

// Returns null for assertion and variant errors, even when they are wrapped in context.
const IoError* ReadError::io() const {
  const Rep& in = innermost().rep();
  return in.kind == Kind::Io ? &in.io : nullptr;
}

bool ReadError::is_end_of_data() const {
  const IoError* e = io();
  return e != nullptr && e->kind() == IoErrorKind::UnexpectedEof;
}

std::string ReadError::message() const {
  const Rep& r = rep();
  switch (r.kind) {
    case Kind::Io:
      return r.io.message();
    case Kind::Assertion:
      // Example: the message "bad tag" at position 26 reads "bad tag at 0x1a".
      return fmt::format("{} at 0x{:x}", r.message, r.position);
    case Kind::Variant: {
      std::string out = fmt::format("no variants matched at 0x{:x}", r.position);
      if (!r.variants.empty()) {
        out += ':';
        for (const auto& v : r.variants)
          out += fmt::format("\n  {}: {}", v.name, v.error.message());
      }
      return out;
    }
    case Kind::Context:
      break;
  }
  // A Context layer prints its inner message and then the numbered entries, e.g.
  // "...\n\nContext:\n  0: While parsing field 'x' in Vector3 at math.cpp:40". The location is
  // left off when file is empty.
  std::string out = r.inner ? r.inner->message() : std::string();
  out += "\n\nContext:";
  for (std::size_t i = 0; i < r.context.size(); ++i) {
    const auto& c = r.context[i];
    out += fmt::format("\n  {}: {}", i, c.text);
    if (!c.file.empty()) out += fmt::format(" at {}:{}", c.file, c.line);
  }
  return out;
}

std::string ReadError::debug() const {
  const auto& points = rep().points;
  std::string out = debug_kind();
  if (points.empty()) return out;
  out += " in [";
  // Each point prints as record.field, or just record when field is empty, followed by its
  // position in hex.
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    if (i) out += ", ";
    out += p.field.empty() ? p.record : fmt::format("{}.{}", p.record, p.field);
    out += fmt::format(" at 0x{:x}", p.position);
  }
  return out + "]";
}

std::string ReadError::debug_kind() const {
  const Rep& r = rep();
  switch (r.kind) {
    case Kind::Io:
      return fmt::format("Io({})", r.io.debug());
    case Kind::Assertion:
      return fmt::format("Assertion {{ position: {}, message: {} }}", r.position,
                         debug_quote(r.message));
    case Kind::Variant: {
      std::string out = fmt::format("Variant {{ position: {}, attempts: [", r.position);
      for (std::size_t i = 0; i < r.variants.size(); ++i) {
        if (i) out += ", ";
        out +=
            fmt::format("({}, {})", debug_quote(r.variants[i].name), r.variants[i].error.debug());
      }
      return out + "] }";
    }
    case Kind::Context:
      break;
  }
  std::string out =
      fmt::format("WithContext {{ error: {}, context: [", r.inner ? r.inner->debug() : "");
  for (std::size_t i = 0; i < r.context.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(r.context[i].text);
  }
  return out + "] }";
}

}  // namespace marrowvale::common
