#pragma once
// One way to walk the causes of any error of the libraries, and the one
// rendering of a cause chain that programs and logs show.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace marrowvale::common {

/// A non-owning view of one error in a cause chain. Any type with `message()`
/// is a link; a type that also has `cause()` (returning an optional ErrorRef)
/// names the error behind it, and one without ends the chain.
class ErrorRef {
 public:
  template <class E>
  requires(!std::same_as<E, ErrorRef> &&
           requires(const E& e) {
             { e.message() } -> std::convertible_to<std::string>;
           })
      ErrorRef(const E& error)  // NOLINT(google-explicit-constructor): every error is a link
      : error_(&error),
        message_([](const void* p) { return std::string(static_cast<const E*>(p)->message()); }),
        cause_([](const void* p) -> std::optional<ErrorRef> {
          if constexpr (requires(const E& e) { e.cause(); }) {
            return static_cast<const E*>(p)->cause();
          } else {
            return std::nullopt;
          }
        }) {}
  /// A view of a temporary would dangle.
  template <class E>
  requires(!std::is_lvalue_reference_v<E> && !std::same_as<std::remove_cvref_t<E>, ErrorRef>)
      ErrorRef(E&&)
  = delete;

  /// This error's own message.
  std::string message() const { return message_(error_); }
  /// The error that caused this one, if any.
  std::optional<ErrorRef> cause() const { return cause_(error_); }

 private:
  const void* error_;
  std::string (*message_)(const void*);
  std::optional<ErrorRef> (*cause_)(const void*);
};

/// Every message of the chain, outermost first.
std::vector<std::string> error_messages(ErrorRef error);

/// `prefix` and the outermost message, then one "  caused by: " line per
/// further cause. A cause whose text ends the line above it is left out: that
/// message already quotes it ("IO error: failed to fill whole buffer"). No
/// line break at the end.
std::string render_error_chain(std::string_view prefix, ErrorRef error);

}  // namespace marrowvale::common
