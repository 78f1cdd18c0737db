#pragma once
// The validator of an HTTP source: what identifies the version of the
// archive that was opened (its ETag, its Last-Modified date), the conditions
// later requests carry, and the test of each later answer against it.
//
// Only a well-formed value of bounded length is kept. A value from the
// server goes back to it (and, after a redirect, to another server) in
// request headers: a bare CR in it would split that header on a lenient
// server, and a huge one would ride on every request. Any other value is
// treated as absent, as if the server had sent none.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marrowvale::http::detail {

/// The longest entity tag kept, quotes and any W/ included.
inline constexpr std::size_t kMaxEntityTagSize = 256;

/// An entity tag (RFC 9110 section 8.8.3): W/ for a weak one, then the
/// opaque tag, quotes included.
struct EntityTag {
  bool weak = false;
  std::string opaque;  ///< DQUOTE *etagc DQUOTE

  /// As a field value: W/"x" or "x".
  std::string text() const { return weak ? "W/" + opaque : opaque; }
  /// The weak comparison: the same opaque tag, weak or not. A different
  /// opaque tag is another version.
  bool weakly_matches(const EntityTag& other) const { return opaque == other.opaque; }
};

/// `value` as an entity tag: [W/] DQUOTE *etagc DQUOTE, where etagc is
/// %x21 / %x23-7E / %x80-FF, and at most kMaxEntityTagSize bytes in all;
/// otherwise nothing. `value` is the field value without surrounding
/// whitespace. The W/ is case-sensitive, as RFC 9110 has it.
std::optional<EntityTag> parse_entity_tag(std::string_view value);

/// Whether `value` is an HTTP date in the IMF-fixdate form (RFC 9110 section
/// 5.6.7), "Sun, 06 Nov 1994 08:49:37 GMT": names as written there
/// (case-sensitive), two-digit day 01-31, four-digit year, hour 00-23,
/// minute 00-59, second 00-60. The obsolete RFC 850 and asctime forms are not
/// accepted: senders must not generate them, and a date kept is echoed back
/// as it came, in If-Unmodified-Since and If-Range, which want that form.
bool is_http_date(std::string_view value);

/// The validator taken from the answer that opened the archive.
///
/// Immutable once made: safe for concurrent use by multiple threads.
class Validator {
 public:
  /// No validator: answers are held to the archive's length only.
  Validator() = default;

  /// From the ETag and Last-Modified field values of the opening answer
  /// (empty when absent). Each is kept only when well-formed: an entity
  /// tag as parse_entity_tag() takes it, a date as is_http_date() does.
  static Validator from_answer(std::string_view etag, std::string_view last_modified);

  /// Whether nothing was kept.
  bool empty() const { return !etag_ && !last_modified_; }
  const std::optional<EntityTag>& etag() const { return etag_; }
  const std::optional<std::string>& last_modified() const { return last_modified_; }

  /// The request header lines that make a server refuse (If-Match,
  /// If-Unmodified-Since: 412) or answer with the whole file (If-Range: 200)
  /// once the archive changed: a strong ETag, else the date. A weak ETag
  /// never goes into a condition (a server compares those strongly), though
  /// it is still compared by changed().
  std::vector<std::string> condition_headers() const;

  /// Why an answer with these ETag and Last-Modified field values (empty
  /// when absent) is not of the version opened, or empty when it is. ETags
  /// are compared weakly; a kept value that is now absent or malformed is a
  /// change too. The text never quotes a malformed value.
  std::string changed(std::string_view etag, std::string_view last_modified) const;

 private:
  std::optional<EntityTag> etag_;
  std::optional<std::string> last_modified_;
};

}  // namespace marrowvale::http::detail
