#pragma once
// The chained error of the content library: an outermost message and the
// errors behind it, kept as objects and rendered only when asked.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "marrowvale/common/error_chain.hpp"
#include "marrowvale/dat/error.hpp"

namespace marrowvale::content {

class Error {
 public:
  /// A plain message with no cause.
  explicit Error(std::string message);
  /// A DatError: its message, with its own cause chain behind it.
  explicit Error(dat::DatError error);
  /// A read error: its rendering, kept inspectable.
  explicit Error(dat::ReadError error);

  /// `inner` under a new outermost message.
  static Error wrap(std::string context, Error inner);

  /// The outermost message alone.
  std::string message() const;
  /// The error behind the outermost message, if any (see common::ErrorRef).
  std::optional<common::ErrorRef> cause() const;
  /// Every message, outermost first.
  std::vector<std::string> chain() const { return common::error_messages(*this); }
  /// The rendered chain: "msg\n  caused by: cause..." (see common::render_error_chain).
  std::string long_form() const { return common::render_error_chain("", *this); }
  /// Debug form: the messages from outermost to innermost.
  std::string debug() const;

  /// The innermost DatError, if the chain ends in one.
  const dat::DatError* dat_error() const { return std::get_if<dat::DatError>(&innermost().head_); }
  /// The innermost read error, if the chain ends in one.
  const dat::ReadError* read_error() const {
    return std::get_if<dat::ReadError>(&innermost().head_);
  }

 private:
  const Error& innermost() const { return inner_ ? inner_->innermost() : *this; }

  // A plain or context message, or the lower-layer error this link stands for.
  std::variant<std::string, dat::DatError, dat::ReadError> head_;
  // Under a context message: the error it wraps.
  std::shared_ptr<const Error> inner_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace marrowvale::content
