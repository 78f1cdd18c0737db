/*
 * Holds an error as either a plain message or a dat error, plus an optional shared inner error
 * that links a chain of causes. message() reads only the head. cause() prefers the wrapped inner
 * error, else the head's own cause. debug() quotes every message from chain() into one bracketed
 * list.
 */
#include "marrowvale/content/error.hpp"

#include "marrowvale/common/io_error.hpp"

namespace marrowvale::content {

Error::Error(std::string message) : head_(std::move(message)) {}

Error::Error(dat::DatError error) : head_(std::move(error)) {}

Error::Error(dat::ReadError error) : head_(std::move(error)) {}

Error Error::wrap(std::string context, Error inner) {
  Error outer(std::move(context));
  // The inner error sits behind a shared pointer to const, so an Error stays a fixed size however
  // deep its chain grows.
  outer.inner_ = std::make_shared<const Error>(std::move(inner));
  return outer;
}

std::string Error::message() const {
  return std::visit(
      [](const auto& head) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(head)>, std::string>) {
          return head;
        } else {
          return head.message();
        }
      },
      head_);
}

std::optional<common::ErrorRef> Error::cause() const {
  // A wrapped inner error hides any cause the head itself carries.
  if (inner_) return common::ErrorRef(*inner_);
  if (const auto* dat = std::get_if<dat::DatError>(&head_)) return dat->cause();
  if (const auto* read = std::get_if<dat::ReadError>(&head_)) return read->cause();
  return std::nullopt;
}

std::string Error::debug() const {
  std::string out = "Error { chain: [";
  const auto messages = chain();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ", ";
    out += common::debug_quote(messages[i]);
  }
  return out + "] }";
}

}  // namespace marrowvale::content
