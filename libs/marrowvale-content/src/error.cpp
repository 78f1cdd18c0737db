#include "marrowvale/content/error.hpp"

#include "marrowvale/common/io_error.hpp"

namespace marrowvale::content {

Error::Error(std::string message) : messages_{std::move(message)} {}

Error::Error(dat::DatError error) : messages_{error.message()} {
  if (auto cause = error.source_message()) messages_.push_back(std::move(*cause));
  root_ = std::move(error);
}

Error::Error(dat::ReadError error) : messages_{error.message()}, root_(std::move(error)) {}

Error Error::wrap(std::string context, Error inner) {
  inner.messages_.insert(inner.messages_.begin(), std::move(context));
  return inner;
}

std::string Error::long_form() const {
  std::string out = messages_.front();
  for (std::size_t i = 1; i < messages_.size(); ++i) out += "\n  caused by: " + messages_[i];
  return out;
}

std::string Error::debug() const {
  std::string out = "Error { chain: [";
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    if (i) out += ", ";
    out += common::debug_quote(messages_[i]);
  }
  return out + "] }";
}

}  // namespace marrowvale::content
