/*
 * Builds I/O errors of four kinds, each carrying a code and a message, and renders them in a debug
 * form that quotes the message.
 */
#include "marrowvale/common/io_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace marrowvale::common {

IoError IoError::from_errno(int code) {
  // The message pairs the C library's text for the code with the number itself, e.g. code 2 gives
  // that text followed by "(os error 2)".
  return IoError(IoErrorKind::Os, code, fmt::format("{} (os error {})", std::strerror(code), code));
}

IoError IoError::unexpected_eof() {
  return IoError(IoErrorKind::UnexpectedEof, 0, "failed to fill whole buffer");
}

IoError IoError::write_zero() {
  return IoError(IoErrorKind::WriteZero, 0, "failed to write whole buffer");
}

IoError IoError::other(std::string text) {
  return IoError(IoErrorKind::Other, 0, std::move(text));
}

std::string IoError::debug() const {
  switch (kind_) {
    case IoErrorKind::Os:
      return fmt::format("IoError {{ kind: Os, code: {}, message: {} }}", code_,
                         debug_quote(text_));
    case IoErrorKind::UnexpectedEof:
      return fmt::format("IoError {{ kind: UnexpectedEof, message: {} }}", debug_quote(text_));
    case IoErrorKind::WriteZero:
      return fmt::format("IoError {{ kind: WriteZero, message: {} }}", debug_quote(text_));
    case IoErrorKind::Other:
      break;
  }
  return fmt::format("IoError {{ kind: Other, message: {} }}", debug_quote(text_));
}

}  // namespace marrowvale::common
