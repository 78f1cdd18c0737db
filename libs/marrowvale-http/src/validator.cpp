/*
 * Parses the ETag and Last-Modified values a server sends and keeps the well-formed ones as the
 * opened version's validator. condition_headers and changed then work only from what from_answer
 * kept.
 */
#include "validator.hpp"

#include <fmt/format.h>

#include <array>

namespace marrowvale::http::detail {

namespace {

bool is_etagc(unsigned char c) {
  // This excludes DQUOTE (0x22), control bytes, space and DEL, while bytes 0x80-0xFF pass because
  // c is unsigned.
  return c == 0x21 || (c >= 0x23 && c != 0x7F);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The two-digit number at `s[at]`, or -1.
int two_digits(std::string_view s, std::size_t at) {
  // The only caller has already checked that the string is 29 bytes and passes at most 23, so at +
  // 1 stays in range.
  if (!is_digit(s[at]) || !is_digit(s[at + 1])) return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& names) {
  for (const auto name : names)
    if (s == name) return true;
  return false;
}

std::string now_text(std::string_view value, bool well_formed) {
  if (value.empty()) return "absent";
  return well_formed ? std::string(value) : "malformed";
}

}  // namespace

std::optional<EntityTag> parse_entity_tag(std::string_view value) {
  // The length is checked before W/ is removed, so the bound counts the prefix too.
  if (value.size() > kMaxEntityTagSize) return std::nullopt;
  EntityTag tag;
  if (value.starts_with("W/")) {
    tag.weak = true;
    value.remove_prefix(2);
  }
  // At least the two quotes must remain, so a lone quote or W/ alone fails.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  for (const char c : value.substr(1, value.size() - 2))
    if (!is_etagc(static_cast<unsigned char>(c))) return std::nullopt;
  // opaque keeps its quotes, so text() rebuilds the field value by adding W/ back.
  tag.opaque = std::string(value);
  return tag;
}

bool is_http_date(std::string_view v) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  // 0123456789012345678901234567
  static constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu",
                                                         "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The fixed offsets below hold only because each field has a fixed width. For example, the day
  // sits at 5-6 and the year at 12-15.
  if (v.size() != 29) return false;
  if (!one_of(v.substr(0, 3), kDays) || v.substr(3, 2) != ", ") return false;
  const int day = two_digits(v, 5);
  if (day < 1 || day > 31 || v[7] != ' ') return false;
  if (!one_of(v.substr(8, 3), kMonths) || v[11] != ' ') return false;
  for (std::size_t i = 12; i < 16; ++i)
    if (!is_digit(v[i])) return false;
  if (v[16] != ' ' || v[19] != ':' || v[22] != ':') return false;
  const int hour = two_digits(v, 17), minute = two_digits(v, 20), second = two_digits(v, 23);
  // Second 60 admits a leap second, and day 31 is accepted for any month.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return false;
  return v.substr(25) == " GMT";
}

Validator Validator::from_answer(std::string_view etag, std::string_view last_modified) {
  Validator v;
  v.etag_ = parse_entity_tag(etag);
  if (is_http_date(last_modified)) v.last_modified_ = std::string(last_modified);
  return v;
}

std::vector<std::string> Validator::condition_headers() const {
  if (etag_ && !etag_->weak) return {"If-Match: " + etag_->opaque, "If-Range: " + etag_->opaque};
  if (!last_modified_) return {};
  // A client holding an entity tag may not send a date in If-Range, so with a
  // weak tag the date guards by If-Unmodified-Since alone.
  if (etag_) return {"If-Unmodified-Since: " + *last_modified_};
  return {"If-Unmodified-Since: " + *last_modified_, "If-Range: " + *last_modified_};
}

std::string Validator::changed(std::string_view etag, std::string_view last_modified) const {
  if (etag_) {
    const auto now = parse_entity_tag(etag);
    // weakly_matches ignores the weak flag, so a tag that turned weak or strong but keeps the same
    // opaque part is no change.
    if (!now || !now->weakly_matches(*etag_)) {
      return fmt::format("archive changed on the server since it was opened (ETag {} is now {})",
                         etag_->text(), now_text(etag, now.has_value()));
    }
  }
  // Dates are compared as exact text, not as times, so any other spelling of the same moment
  // counts as a change.
  if (last_modified_ && last_modified != *last_modified_) {
    return fmt::format(
        "archive changed on the server since it was opened (Last-Modified {} is now {})",
        *last_modified_, now_text(last_modified, is_http_date(last_modified)));
  }
  return {};
}

}  // namespace marrowvale::http::detail
