/*
 * Flattens an error and its chain of causes into messages, either as a list or as one text with a
 * "caused by" line for each cause.
 */
#include "marrowvale/common/error_chain.hpp"

namespace marrowvale::common {

std::vector<std::string> error_messages(ErrorRef error) {
  std::vector<std::string> out{error.message()};
  for (auto cause = error.cause(); cause; cause = cause->cause()) out.push_back(cause->message());
  return out;
}

std::string render_error_chain(std::string_view prefix, ErrorRef error) {
  std::string above = error.message();
  std::string out = std::string(prefix) + above;
  for (auto cause = error.cause(); cause; cause = cause->cause()) {
    std::string text = cause->message();
    // A cause whose text ends the last shown message would only repeat it, so it is skipped and
    // above stays that earlier message.
    if (above.ends_with(text)) continue;
    out += "\n  caused by: " + text;
    above = std::move(text);
  }
  return out;
}

}  // namespace marrowvale::common
