#include "marrowvale/common/read_error.hpp"

#include <fmt/format.h>

namespace marrowvale::common {

ContextEntry ContextEntry::field(std::string_view field, std::string_view record,
                                 std::source_location where) {
  return ContextEntry{fmt::format("While parsing field '{}' in {}", field, record),
                      std::string(where.file_name()), where.line()};
}

ReadError::ReadError(IoError io) : io_(std::move(io)) {}

ReadError ReadError::end_of_data() {
  return ReadError(IoError::unexpected_eof());
}

ReadError ReadError::assertion(std::uint64_t position, std::string message) {
  ReadError e;
  e.kind_ = Kind::Assertion;
  e.position_ = position;
  e.message_ = std::move(message);
  return e;
}

ReadError ReadError::variant(std::uint64_t position, std::vector<VariantFailure> attempts) {
  ReadError e;
  e.kind_ = Kind::Variant;
  e.position_ = position;
  e.variants_ = std::move(attempts);
  return e;
}

ReadError ReadError::with_context(ContextEntry entry) && {
  if (kind_ == Kind::Context) {
    context_.push_back(std::move(entry));
    return std::move(*this);
  }
  ReadError outer;
  outer.kind_ = Kind::Context;
  outer.inner_ = std::make_shared<const ReadError>(std::move(*this));
  outer.context_.push_back(std::move(entry));
  return outer;
}

ReadError ReadError::with_failure_point(FailurePoint point) && {
  points_.push_back(std::move(point));
  return std::move(*this);
}

const ReadError& ReadError::innermost() const {
  return kind_ == Kind::Context && inner_ ? inner_->innermost() : *this;
}

const IoError* ReadError::io() const {
  const ReadError& in = innermost();
  return in.kind_ == Kind::Io ? &in.io_ : nullptr;
}

bool ReadError::is_end_of_data() const {
  const IoError* e = io();
  return e != nullptr && e->kind() == IoErrorKind::UnexpectedEof;
}

std::string ReadError::message() const {
  switch (kind_) {
    case Kind::Io:
      return io_.message();
    case Kind::Assertion:
      return fmt::format("{} at 0x{:x}", message_, position_);
    case Kind::Variant: {
      std::string out = fmt::format("no variants matched at 0x{:x}", position_);
      if (!variants_.empty()) {
        out += ':';
        for (const auto& v : variants_) out += fmt::format("\n  {}: {}", v.name, v.error.message());
      }
      return out;
    }
    case Kind::Context:
      break;
  }
  std::string out = inner_ ? inner_->message() : std::string();
  out += "\n\nContext:";
  for (std::size_t i = 0; i < context_.size(); ++i) {
    const auto& c = context_[i];
    out += fmt::format("\n  {}: {}", i, c.text);
    if (!c.file.empty()) out += fmt::format(" at {}:{}", c.file, c.line);
  }
  return out;
}

std::string ReadError::debug() const {
  std::string out = debug_kind();
  if (points_.empty()) return out;
  out += " in [";
  for (std::size_t i = 0; i < points_.size(); ++i) {
    const auto& p = points_[i];
    if (i) out += ", ";
    out += p.field.empty() ? p.record : fmt::format("{}.{}", p.record, p.field);
    out += fmt::format(" at 0x{:x}", p.position);
  }
  return out + "]";
}

std::string ReadError::debug_kind() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io({})", io_.debug());
    case Kind::Assertion:
      return fmt::format("Assertion {{ position: {}, message: {} }}", position_,
                         debug_quote(message_));
    case Kind::Variant: {
      std::string out = fmt::format("Variant {{ position: {}, attempts: [", position_);
      for (std::size_t i = 0; i < variants_.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("({}, {})", debug_quote(variants_[i].name), variants_[i].error.debug());
      }
      return out + "] }";
    }
    case Kind::Context:
      break;
  }
  std::string out =
      fmt::format("WithContext {{ error: {}, context: [", inner_ ? inner_->debug() : "");
  for (std::size_t i = 0; i < context_.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(context_[i].text);
  }
  return out + "] }";
}

}  // namespace marrowvale::common
