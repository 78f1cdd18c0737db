#include "marrowvale/common/io_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace marrowvale::common {

IoError IoError::from_errno(int code) {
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

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace marrowvale::common
