#pragma once
// The chained error of the content library: an outermost message and the
// causes behind it, innermost last.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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
  const std::string& message() const { return messages_.front(); }
  /// Every message, outermost first.
  const std::vector<std::string>& chain() const { return messages_; }
  /// The chain on one line per message: "msg\n  caused by: cause...".
  std::string long_form() const;
  /// Debug form: the messages from outermost to innermost.
  std::string debug() const;

  /// The innermost DatError, if the chain ends in one.
  const dat::DatError* dat_error() const { return std::get_if<dat::DatError>(&root_); }
  /// The innermost read error, if the chain ends in one.
  const dat::ReadError* read_error() const { return std::get_if<dat::ReadError>(&root_); }

 private:
  std::vector<std::string> messages_;
  std::variant<std::monostate, dat::DatError, dat::ReadError> root_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace marrowvale::content
