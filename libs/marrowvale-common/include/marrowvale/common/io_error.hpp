#pragma once
// The I/O error value shared by every layer that touches files.

#include <string>

#include "marrowvale/common/escape.hpp"

namespace marrowvale::common {

/// What went wrong, as far as a caller needs to branch on it.
enum class IoErrorKind {
  Os,             ///< a system call failed; `os_code()` holds errno
  UnexpectedEof,  ///< a read reached end of file before the requested count
  WriteZero,      ///< a write call accepted zero bytes
  Other,          ///< a failure with its own text and no OS code
};

/// An I/O failure: its kind, the OS error code where there is one, and its text.
class IoError {
 public:
  /// A failed system call: text is the OS description then " (os error N)".
  static IoError from_errno(int code);
  /// "failed to fill whole buffer": a positional read hit end of file early.
  static IoError unexpected_eof();
  /// "failed to write whole buffer": a write call accepted no bytes.
  static IoError write_zero();
  /// Any other failure, described by `text`.
  static IoError other(std::string text);

  IoErrorKind kind() const { return kind_; }
  /// errno for `IoErrorKind::Os`, 0 otherwise.
  int os_code() const { return code_; }
  /// The rendered text, e.g. "No such file or directory (os error 2)".
  const std::string& message() const { return text_; }
  /// Debug form: kind, code and quoted text.
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(IoErrorKind kind, int code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}
  IoErrorKind kind_;
  int code_;
  std::string text_;
};

}  // namespace marrowvale::common
